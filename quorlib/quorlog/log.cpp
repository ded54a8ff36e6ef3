#include "quorlib/quorlog/log.h"
#include "quorlib/quorlog/log_parts.h"

#include "quorlib/util/hex.h"
#include "quorlib/util/spin_lock.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quor::quorlog {
namespace {

class StderrSink final : public Sink {
 public:
  void Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
};

// The lock of the queue, held only to copy a line in or to swap the queue out (a few
// hundred nanoseconds), by many tasks at once: a spin lock (going to sleep on a mutex and
// being woken again halved the endpoint's rate).
using QueueLock = util::SpinLock;

// The process-wide logger. Never destroyed: tasks may log while the process ends.
//
// Lock order: admin_mu, then write_mu, then mu, then queue_mu. A logging task with a
// batched sink takes queue_mu alone.
struct Logger {
  // Serialises SetSink and CloseSink (the installation of sinks and the writer task).
  std::mutex admin_mu;
  // Held while lines are taken from the queue and handed to the sink, so that batches
  // reach the sink one at a time and in order. Guards spare.
  std::mutex write_mu;
  LineBatch spare;  // the previous batch's storage, reused
  // Guards sink and stopping; a synchronous sink is written under it. batched is written
  // under mu and queue_mu, so either lock reads it.
  std::mutex mu;
  std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();  // null after CloseSink
  bool batched = false;             // sink->WritesInBatches()
  bool stopping = false;            // asks the writer task to end once the queue is empty
  // The queue got its first line or kWakeLines lines, or stopping was set. Waited on and
  // notified under mu.
  std::condition_variable queued;
  // The queue was taken by a writer, or the sink replaced.
  std::condition_variable drained;
  // Guards queue.
  QueueLock queue_mu;
  LineBatch queue;                  // lines for a batched sink, oldest first
  // The writer task; joinable while a batched sink is installed. Touched under admin_mu.
  std::thread writer;

  size_t QueuedLines() {
    std::lock_guard q(queue_mu);
    return queue.size();
  }
};

Logger& TheLogger() {
  static Logger* logger = new Logger();
  return *logger;
}

std::atomic<size_t> max_value_bytes{kMaxValueBytes};

// Hands the queued lines to the sink. Any task may call it.
void Drain(Logger& l) {
  std::lock_guard write_lock(l.write_mu);
  std::shared_ptr<Sink> sink;
  LineBatch& batch = l.spare;
  {
    std::lock_guard lock(l.mu);
    std::lock_guard q(l.queue_mu);
    if (l.queue.empty()) return;
    batch.swap(l.queue);
    sink = l.sink;
  }
  if (sink) sink->WriteBatch(batch);
  batch.clear();
}

void WriterLoop(Logger& l) {
  pthread_setname_np(pthread_self(), "log-writer");
  std::unique_lock lock(l.mu);
  for (;;) {
    l.queued.wait(lock, [&] { return l.QueuedLines() > 0 || l.stopping; });
    if (l.QueuedLines() == 0) return;  // stopping, and nothing left
    // Let the batch grow until it is long enough, the flush interval is over, or stop.
    l.queued.wait_for(lock, kFlushInterval,
                      [&] { return l.QueuedLines() >= kWakeLines || l.stopping; });
    lock.unlock();
    Drain(l);
    l.drained.notify_all();
    lock.lock();
  }
}

// Under admin_mu.
void StopWriter(Logger& l) {
  if (!l.writer.joinable()) return;
  {
    std::lock_guard lock(l.mu);
    l.stopping = true;
  }
  l.queued.notify_all();
  l.writer.join();
  std::lock_guard lock(l.mu);
  l.stopping = false;
}

// Under admin_mu: writes what is queued for the current sink, and `last` (a whole line)
// after it, then installs `next` (null: lines are dropped) and closes the previous sink.
void Replace(Logger& l, std::shared_ptr<Sink> next, std::string_view last = {}) {
  StopWriter(l);
  std::shared_ptr<Sink> old;
  bool batched;
  {
    std::lock_guard write_lock(l.write_mu);
    LineBatch pending;
    {
      std::lock_guard lock(l.mu);
      std::lock_guard q(l.queue_mu);
      pending.swap(l.queue);
      if (!last.empty()) pending.Add(last);
      old = std::exchange(l.sink, std::move(next));
      batched = l.batched = l.sink && l.sink->WritesInBatches();
    }
    if (old && !pending.empty()) old->WriteBatch(pending);
  }
  l.drained.notify_all();
  if (old) old->Close();
  if (batched) l.writer = std::thread(WriterLoop, std::ref(l));
}

// The date prefix of a line logged now. Each task keeps the text of the last second it
// logged in, so the clock is read once a line but the local time is worked out (under
// the C library's time-zone lock) once a second.
std::string_view DatePrefix() {
  thread_local std::time_t cached_second = -1;
  thread_local char cached[32];
  thread_local size_t cached_len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm local{};
    localtime_r(&now, &local);
    cached_len = std::strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &local);
    cached_second = now;
  }
  return std::string_view(cached, cached_len);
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
  Logger& l = TheLogger();
  std::lock_guard admin(l.admin_mu);
  Replace(l, sink ? std::move(sink) : std::make_shared<StderrSink>());
}

void CloseSink() {
  Logger& l = TheLogger();
  std::lock_guard admin(l.admin_mu);
  Replace(l, nullptr);
}

void CloseSinkAfter(std::string_view message) {
  std::string line = std::string(DatePrefix()) + CutValue(message, kMaxLineBytes);
  if (line.back() != '\n') line.push_back('\n');
  Logger& l = TheLogger();
  std::lock_guard admin(l.admin_mu);
  Replace(l, nullptr, line);
}

void Flush() { Drain(TheLogger()); }

void SetMaxValueBytes(size_t max) { max_value_bytes.store(max, std::memory_order_relaxed); }
size_t MaxValueBytes() { return max_value_bytes.load(std::memory_order_relaxed); }

std::string CutValue(std::string_view value, size_t max) {
  if (value.size() <= max) return std::string(value);
  size_t keep = max;
  // Back off over continuation bytes so that the cut falls between UTF-8 sequences.
  while (keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80) --keep;
  std::string out(value.substr(0, keep));
  out += Sprintf("... (%zu bytes)", value.size());
  return out;
}

std::string CutValue(std::string_view value) { return CutValue(value, MaxValueBytes()); }

namespace {

// The line being logged by this task, in storage of its own that is reused: logging
// allocates nothing once it has grown to the longest line. Pieces are copied straight into
// its room (a string's append checks and adjusts more per piece).
class LineBuffer {
 public:
  LineBuffer() : data_(new char[kStartRoom]), room_(kStartRoom) {}

  std::string_view view() const { return std::string_view(data_.get(), size_); }
  size_t size() const { return size_; }
  char back() const { return data_[size_ - 1]; }
  void clear() { size_ = 0; }
  // Keeps the first n bytes (n <= size()).
  void resize_down(size_t n) { size_ = n; }
  void append(const char* p, size_t n) {
    std::memcpy(Room(n), p, n);
    size_ += n;
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void push_back(char c) { *Room(1) = c; ++size_; }
  // Where the next n bytes go; they become part of the line with Commit.
  char* Room(size_t n) {
    if (n > room_ - size_) Grow(n);
    return data_.get() + size_;
  }
  void Commit(size_t n) { size_ += n; }

 private:
  static constexpr size_t kStartRoom = 256;

  void Grow(size_t n) {
    const size_t room = std::max(room_ * 2, size_ + n);
    std::unique_ptr<char[]> data(new char[room]);
    std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    room_ = room;
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t room_;
};

LineBuffer& TheLineBuffer() {
  thread_local LineBuffer line;
  return line;
}

// Hands a whole line to the queue of a batched sink, or else to the sink under mu.
void Emit(std::string_view line) {
  Logger& l = TheLogger();
  for (;;) {
    size_t queued = 0;
    {
      std::lock_guard q(l.queue_mu);
      if (l.batched && l.queue.size() < kMaxQueuedLines) {
        l.queue.Add(line);
        queued = l.queue.size();
      }
    }
    if (queued != 0) {
      if (queued == 1 || queued == kWakeLines) {
        // Through mu, so that the writer cannot miss it between its check and its wait.
        { std::lock_guard lock(l.mu); }
        l.queued.notify_one();
      }
      return;
    }
    std::unique_lock lock(l.mu);
    if (!l.batched) {
      if (l.sink) l.sink->Write(line);
      return;
    }
    // The writer is behind (a slow disk): wait rather than lose the line.
    l.queued.notify_one();
    l.drained.wait(lock, [&] { return !l.batched || l.QueuedLines() < kMaxQueuedLines; });
  }
}

void EndLine(LineBuffer& line) {
  if (line.back() != '\n') line.push_back('\n');
}

// Starts the line in the task's buffer with the date prefix; returns the buffer.
LineBuffer& StartLine() {
  LineBuffer& line = TheLineBuffer();
  line.clear();
  line.append(DatePrefix());
  return line;
}

}  // namespace

void Log(std::string_view message) {
  std::string cut;
  if (message.size() > kMaxLineBytes) {
    cut = CutValue(message, kMaxLineBytes);
    message = cut;
  }
  LineBuffer& line = StartLine();
  line.append(message);
  EndLine(line);
  Emit(line.view());
}

namespace {

// Ends the message that the task's line holds from `start` and hands the line over; a
// message longer than kMaxLineBytes goes through Log, which cuts it.
void FinishLine(LineBuffer& line, size_t start) {
  if (line.size() - start > kMaxLineBytes) {
    const std::string message(line.view().substr(start));
    Log(message);
    return;
  }
  EndLine(line);
  Emit(line.view());
}

}  // namespace

void LogParts(std::initializer_list<std::string_view> parts) {
  LineBuffer& line = StartLine();
  const size_t start = line.size();
  for (std::string_view part : parts) line.append(part);
  FinishLine(line, start);
}

namespace {

// Appends `format` with its %s, %d and %% conversions done as vsnprintf would do them, at a
// fraction of its cost. Stops at the first other conversion and returns false; `out` then
// holds a part of the message and `args` is used up.
bool AppendSimple(LineBuffer& out, const char* format, va_list args) {
  const char* p = format;
  for (const char* pct = std::strchr(p, '%'); pct != nullptr; pct = std::strchr(p, '%')) {
    out.append(p, static_cast<size_t>(pct - p));
    switch (pct[1]) {
      case 's': {
        const char* text = va_arg(args, const char*);
        if (text == nullptr) text = "(null)";
        out.append(text, std::strlen(text));
        break;
      }
      case 'd': {
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof digits, va_arg(args, int)).ptr;
        out.append(digits, static_cast<size_t>(end - digits));
        break;
      }
      case '%':
        out.push_back('%');
        break;
      default:
        return false;
    }
    p = pct + 2;
  }
  out.append(p, std::strlen(p));
  return true;
}

}  // namespace

void Logf(const char* format, ...) {
  LineBuffer& line = StartLine();
  const size_t start = line.size();
  va_list args;
  va_start(args, format);
  const bool simple = AppendSimple(line, format, args);
  va_end(args);
  if (!simple) {
    // Formatted straight into the line buffer: once into some room, again when the message
    // needs more.
    line.resize_down(start);
    size_t room = 256;
    va_start(args, format);
    int n = std::vsnprintf(line.Room(room), room, format, args);
    va_end(args);
    if (n < 0) n = 0;
    if (static_cast<size_t>(n) >= room) {
      room = static_cast<size_t>(n) + 1;
      va_start(args, format);
      std::vsnprintf(line.Room(room), room, format, args);
      va_end(args);
    }
    line.Commit(static_cast<size_t>(n));
  }
  FinishLine(line, start);
}

std::string ID2String(std::string_view id) {
  if (id.empty()) return "00000";
  return util::HexUpper(id.substr(0, 5));
}

void StdoutTagLogger::Critical(FormatAt format, ...) {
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

#define QUOR_TAG_METHOD(Name, level)                    \
  void StdoutTagLogger::Name(const char* format, ...) { \
    va_list args;                                       \
    va_start(args, format);                             \
    TagLine(level, tag_, format, args);                 \
    va_end(args);                                       \
  }
QUOR_TAG_METHOD(Debug, "debug")
QUOR_TAG_METHOD(Error, "error")
QUOR_TAG_METHOD(Info, "info")
QUOR_TAG_METHOD(Warn, "warning")
#undef QUOR_TAG_METHOD

}  // namespace quor::quorlog
