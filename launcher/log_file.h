#pragma once

// The launcher's log file as a sink of the process-wide logger.

#include <string_view>

#include "quorlib/quorlog/log.h"

namespace quor::launcher {

// Appends each line to an open file with one write, so that lines of launchers running at
// the same time never mix. Owns the descriptor and closes it on Close or destruction.
class AppendFileSink final : public quorlog::Sink {
 public:
  explicit AppendFileSink(int fd) : fd_(fd) {}
  ~AppendFileSink() override { Close(); }
  AppendFileSink(const AppendFileSink&) = delete;
  AppendFileSink& operator=(const AppendFileSink&) = delete;

  void Write(std::string_view line) override;
  void Close() override;

 private:
  int fd_;  // -1 once closed
};

}  // namespace quor::launcher
