#pragma once

// The process-wide logger and the tagged logger.
//
// Every log line of the process goes through Logf/Log: one whole line, prefixed with the
// local date and time ("2026/12/14 13:50:00 "), handed to the current sink. The sink is
// standard error until the program directs it elsewhere (the rotated log file).
// A line begins with a level word and a colon: "debug:", "info:", "warning:", "error:",
// "critical:". Secret material never reaches a log line.
//
// Lines are formatted by the task that logs them, outside any lock, in a buffer of its
// own. A sink that writes in batches (the log files) gets them from one writer task, in
// the order they were logged: a logging task only copies its line to the end of a shared
// batch under a short lock and never waits for a write (unless kMaxQueuedLines are
// waiting); no line is a heap object of its own. The writer hands the queue over once it
// holds kWakeLines lines, and otherwise within kFlushInterval of its first line. Other
// sinks are written at once, one line at a time under the logger's lock. Flush, SetSink,
// CloseSink and Critical hand every queued line to its sink first, so no line is lost or
// reordered.
//
// A message longer than kMaxLineBytes is cut (CutValue); values that come from outside
// (method names, error texts) are cut at the much shorter MaxValueBytes where they are
// logged.

#include "quorlib/quorerr/error.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace quor::quorlog {

// Lines stored back to back: line i is bytes[ends[i - 1], ends[i]) (from 0 for the first),
// each whole, with its date prefix and line end.
struct LineBatch {
  std::string bytes;
  std::vector<size_t> ends;

  size_t size() const { return ends.size(); }
  bool empty() const { return ends.empty(); }
  size_t begin(size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
  std::string_view line(size_t i) const {
    return std::string_view(bytes).substr(begin(i), ends[i] - begin(i));
  }
  void Add(std::string_view line) {
    bytes.append(line);
    ends.push_back(bytes.size());
  }
  // Empties the batch, keeping its storage.
  void clear() {
    bytes.clear();
    ends.clear();
  }
  void swap(LineBatch& other) {
    bytes.swap(other.bytes);
    ends.swap(other.ends);
  }
};

// Where log lines go. Write receives one whole line, date prefix and line end included.
// It must not log.
class Sink {
 public:
  virtual ~Sink() = default;
  // Called under the logger's lock (never concurrently) when the sink does not write in
  // batches.
  virtual void Write(std::string_view line) = 0;
  // True for a sink whose lines are handed over by the logger's writer task through
  // WriteBatch. Must not change while the sink is installed.
  virtual bool WritesInBatches() const { return false; }
  // Writes the lines of `lines` in their order. Called by one task at a time, never under
  // the logger's lock. The default writes them one by one.
  virtual void WriteBatch(const LineBatch& lines) {
    for (size_t i = 0; i < lines.size(); ++i) Write(lines.line(i));
  }
  // Flushes and releases what the sink holds; lines after Close are lost.
  virtual void Close() {}
};

// Replaces the process-wide sink; lines queued for the previous one are written to it and
// it is closed. nullptr restores standard error. Starts the writer task when `sink` writes
// in batches and ends it (joining it) otherwise.
void SetSink(std::shared_ptr<Sink> sink);
// Writes what is queued, closes the current sink and ends the writer task; later lines go
// nowhere. Used at the end of the process.
void CloseSink();
// Logs `message` as the last line of the process and closes the sink as CloseSink does, in
// one step: a line that another task logs at the same time is written before it or not
// at all.
void CloseSinkAfter(std::string_view message);
// Returns once every line logged before the call has been handed to its sink.
void Flush();

// The writer hands queued lines to a batched sink no later than this after the first of
// them was logged...
inline constexpr std::chrono::milliseconds kFlushInterval{50};
// ...or at once when this many are waiting.
inline constexpr size_t kWakeLines = 512;
// A logging task waits while this many lines are waiting for the writer.
inline constexpr size_t kMaxQueuedLines = 64 * 1024;

// A message longer than this is cut, whatever it holds, so that no line can pass the
// size of a log file (2 MiB) on its own.
inline constexpr size_t kMaxLineBytes = 1024 * 1024;
// The length at which a value from outside is cut in a log line, unless the program sets
// another at start.
inline constexpr size_t kMaxValueBytes = 4 * 1024;
// Sets the length at which CutValue cuts (for tests of the program, which set it short).
// Call before logging starts.
void SetMaxValueBytes(size_t max);
size_t MaxValueBytes();

// `value` when it is at most `max` bytes long; otherwise its first bytes (up to `max`,
// never splitting a UTF-8 sequence) followed by "... (<full length> bytes)".
std::string CutValue(std::string_view value, size_t max);
// CutValue at MaxValueBytes().
std::string CutValue(std::string_view value);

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
  // "critical: <tag> <message>", writes them and every line queued before them to the
  // sink at once (CloseSink), and ends the process with exit status 1.
  [[noreturn]] virtual void Critical(FormatAt format, ...) = 0;
  virtual void Debug(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void Error(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void Info(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void Warn(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

class StdoutTagLogger final : public QuorLog {
 public:
  explicit StdoutTagLogger(std::string tag) : tag_(std::move(tag)) {}
  [[noreturn]] void Critical(FormatAt format, ...) override;
  void Debug(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void Error(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void Info(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void Warn(const char* format, ...) override __attribute__((format(printf, 2, 3)));

 private:
  std::string tag_;
};

}  // namespace quor::quorlog
