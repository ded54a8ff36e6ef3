#include "quorlib/quorlog/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "quorlib/util/hex.h"

namespace quor::quorlog {
namespace {

class StderrSink final : public Sink {
 public:
  void Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
};

// Guards the sink pointer and serialises writes, so every line is written whole.
std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
// Guarded by SinkMutex(). Null after CloseSink.
std::shared_ptr<Sink>& CurrentSink() {
  static std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  return sink;
}

std::string DatePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void TagLine(const char* level, const std::string& tag, const char* format, va_list args) {
  std::string message = Vsprintf(format, args);
  Log(std::string(level) + ": " + tag + " " + message);
}

}  // namespace

void SetSink(std::shared_ptr<Sink> sink) {
  std::shared_ptr<Sink> old;
  {
    std::lock_guard lock(SinkMutex());
    old = std::exchange(CurrentSink(), sink ? std::move(sink) : std::make_shared<StderrSink>());
    if (old) old->Close();
  }
}

void CloseSink() {
  std::lock_guard lock(SinkMutex());
  if (CurrentSink()) CurrentSink()->Close();
  CurrentSink().reset();
}

void Log(std::string_view message) {
  std::string line = DatePrefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(SinkMutex());
  if (CurrentSink()) CurrentSink()->Write(line);
}

void Logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = Vsprintf(format, args);
  va_end(args);
  Log(message);
}

std::string ID2String(std::string_view id) {
  if (id.empty()) return "00000";
  return util::HexUpper(id.substr(0, 5));
}

void stdoutTagLogger::Critical(FormatAt format, ...) {
  if (format.where.line() != 0) {
    Log(Sprintf("RUNTIME: line #%u %s", static_cast<unsigned>(format.where.line()),
                Quote(format.where.file_name()).c_str()));
  }
  va_list args;
  va_start(args, format);
  TagLine("critical", tag_, format.format, args);
  va_end(args);
  CloseSink();
  std::fflush(nullptr);
  _exit(1);
}

#define QUOR_TAG_METHOD(Name, level)                   \
  void stdoutTagLogger::Name(const char* format, ...) { \
    va_list args;                                      \
    va_start(args, format);                            \
    TagLine(level, tag_, format, args);                \
    va_end(args);                                      \
  }
QUOR_TAG_METHOD(Debug, "debug")
QUOR_TAG_METHOD(Error, "error")
QUOR_TAG_METHOD(Info, "info")
QUOR_TAG_METHOD(Warn, "warning")
#undef QUOR_TAG_METHOD

}  // namespace quor::quorlog
