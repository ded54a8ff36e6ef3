#pragma once

// The process-wide logger and the tagged logger.
//
// Every log line of the process goes through Logf/Log: one whole line, prefixed with the
// local date and time ("2026/12/14 13:50:00 "), written to the current sink under one lock.
// The sink is standard error until the program directs it elsewhere (the rotated log file).
// A line begins with a level word and a colon: "debug:", "info:", "warning:", "error:",
// "critical:". Secret material never reaches a log line.

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "quorlib/quorerr/error.h"

namespace quor::quorlog {

// Where log lines go. Write receives one whole line, date prefix and line end included,
// and is called under the logger's lock (never concurrently). It must not log.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  // Flushes and releases what the sink holds; lines after Close are lost.
  virtual void Close() {}
};

// Replaces the process-wide sink; the previous one is closed. nullptr restores standard error.
void SetSink(std::shared_ptr<Sink> sink);
// Closes the current sink; later lines go nowhere. Used at the end of the process.
void CloseSink();

// Writes one line through the process-wide logger. The logger never fails; a line that
// cannot be written is lost.
void Log(std::string_view message);
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The short form of an id in log lines: "00000" for an empty id, the upper-case hex of all
// bytes when shorter than 5 bytes, otherwise of its first 5 bytes.
std::string ID2String(std::string_view id);

// A format string that remembers where it was written, for Critical.
struct FormatAt {
  const char* format;
  std::source_location where;
  FormatAt(const char* f, std::source_location w = std::source_location::current())
      : format(f), where(w) {}
};

// The tagged logger: "<level>: <tag> <message>".
class QuorLog {
 public:
  virtual ~QuorLog() = default;
  // Logs "RUNTIME: line #%d %q" (the caller's line and quoted file name), then
  // "critical: <tag> <message>", and ends the process with exit status 1.
  [[noreturn]] virtual void Critical(FormatAt format, ...) = 0;
  virtual void Debug(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void Error(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void Info(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void Warn(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

class stdoutTagLogger final : public QuorLog {
 public:
  explicit stdoutTagLogger(std::string tag) : tag_(std::move(tag)) {}
  [[noreturn]] void Critical(FormatAt format, ...) override;
  void Debug(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void Error(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void Info(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void Warn(const char* format, ...) override __attribute__((format(printf, 2, 3)));

 private:
  std::string tag_;
};

}  // namespace quor::quorlog
