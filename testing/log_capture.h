#pragma once

// A capture of the process log for tests: a sink that keeps the lines it is given, and a
// scope that installs it and puts standard error back when it ends. Header-only; used by
// tests alone.

#include "quorlib/quorlog/log.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::testing {

// Keeps every line written to it. Safe to read while other threads log.
class CaptureSink : public quorlog::Sink {
 public:
  // kWhole keeps lines as written (date prefix and line end included); kBody drops the
  // "YYYY/MM/DD HH:MM:SS " prefix and the line end.
  enum class Form { kWhole, kBody };

  explicit CaptureSink(Form form = Form::kWhole) : form_(form) {}

  void Write(std::string_view line) override {
    if (form_ == Form::kBody) {
      line.remove_prefix(std::min<size_t>(line.size(), kDatePrefix));
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    }
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }

  // A copy of the lines kept so far, oldest first.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines kept so far; the sink starts empty again.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  // All lines kept so far, joined as written.
  std::string Text() {
    std::lock_guard lock(mu_);
    std::string text;
    for (const auto& l : lines_) text += l;
    return text;
  }
  // The number of lines that contain `text`.
  int Count(std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // Whether some line contains `text`.
  bool Contains(std::string_view text) { return Count(text) > 0; }
  // Forgets the lines kept so far.
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  static constexpr size_t kDatePrefix = 20;  // "2026/12/14 13:50:00 "

  const Form form_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Directs the process log to a fresh CaptureSink while alive; standard error again after.
// One at a time: scopes do not nest.
class LogCapture {
 public:
  explicit LogCapture(CaptureSink::Form form = CaptureSink::Form::kWhole)
      : sink_(std::make_shared<CaptureSink>(form)) {
    quorlog::SetSink(sink_);
  }
  ~LogCapture() { quorlog::SetSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  CaptureSink& sink() { return *sink_; }
  std::vector<std::string> Lines() { return sink_->Lines(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace quor::testing
