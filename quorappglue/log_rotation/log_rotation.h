#pragma once

// The log files behind the process-wide logger: lines go to files named
// "kestivon_<microseconds since the epoch>.log" in the log directory; a new file is started
// before a write would take the open file past 2,097,152 bytes, and after each new file
// only the 10 newest such files of the directory are kept.
//
// Log files are created readable and writable by the owner only (0600): they name
// accounts, devices and organisations.

#include "quorlib/quorlog/log.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace quor::log_rotation {

// A file is never made larger than this by a write, unless one line alone is larger.
inline constexpr uint64_t kMaxLogFileBytes = 2097152;
// Log files kept in the directory after each new file.
inline constexpr size_t kLogFilesKept = 10;

// Microseconds since the Unix epoch.
using MicrosClock = std::function<int64_t()>;

// The rotating file output. A quorlog::Sink that takes its lines in batches from the
// logger's writer task; the rotater's own lock makes each Write or WriteBatch, with its
// rotations, one step. The rules hold line by line, however lines are batched: a batch is
// written with as few writes as its rotations allow.
class LogRotater final : public quorlog::Sink {
 public:
  // Writes into `dir` ("" is the working directory). No file is made before the first
  // line. `clock` names new files; the system clock when empty.
  explicit LogRotater(std::string dir, MicrosClock clock = {});
  ~LogRotater() override;

  // Writes one line, first closing the open file when the line would take it past
  // kMaxLogFileBytes, and opening a new file when none is open (which starts a pruning
  // task for the directory). When no file can be opened, the line is lost; the next
  // line tries again.
  void Write(std::string_view line) override;
  bool WritesInBatches() const override { return true; }
  // Writes the lines of `lines` as Write would write them one by one.
  void WriteBatch(const quorlog::LineBatch& lines) override;
  // Closes the open file. Lines written later open a new one.
  void Close() override;

 private:
  // Under mu_: writes the lines of `bytes` that end at `ends`, rotating before a line that
  // would take the file past the limit, with one write per file.
  void WriteLines(std::string_view bytes, std::span<const size_t> ends);
  // Under mu_: opens a new file and starts its pruning task; false when it cannot.
  bool Open();

  std::mutex mu_;  // guards file_ and size_
  int file_ = -1;
  uint64_t size_ = 0;  // bytes written to file_ since it was opened
  const std::string dir_;
  const MicrosClock clock_;
};

// Waits until every pruning task of the process started so far has finished. For tests.
void WaitForPruning();

// Removes all but the kLogFilesKept newest files named "kestivon_<digits>.log" in `dir`
// (names compared in byte order, which is their time order). Other files are never
// touched. A directory that cannot be listed is logged as
// "cleanUpOldLogfiled: ReadDir failed: %s", a file that cannot be removed as
// "cleanUpOldLogfiles: Remove failed: %s" (and pruning goes on). Logs through the
// process-wide logger, so it must not run under the logger's lock.
void cleanUpOldLogfiles(const std::string& dir);

// Makes a LogRotater for `dir` the output of the process-wide logger. Only the first call
// of the process has an effect; later calls return at once.
void SetLogdir(std::string_view dir);

// Closes the log: the open log file is closed and the logger's output released; later
// lines are lost. The last step of the process's stop.
void Close();

}  // namespace quor::log_rotation
