/*
 * Appends log lines to size-limited files and prunes old files in the background. Write and
 * WriteBatch take the lock and hand their lines to WriteLines, which gathers neighbouring lines
 * into one write, closes a file that the next line would overfill and calls Open for a new one.
 * Open starts a detached thread that removes the oldest files, and a process-wide count of such
 * threads lets WaitForPruning wait for them.
 */
#include "quorappglue/log_rotation/log_rotation.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

namespace quor::log_rotation {
namespace {

int64_t SystemMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

bool IsLogFileName(std::string_view name) {
  constexpr std::string_view kPrefix = "kestivon_";
  constexpr std::string_view kSuffix = ".log";
  // At least one digit must stand between prefix and suffix. all_of below accepts an empty range,
  // so this check is what refuses "kestivon_.log", whose 13 characters are the two parts alone.
  if (name.size() <= kPrefix.size() + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Writes all of `data`; false when the file refuses.
bool WriteAll(int fd, std::string_view data, uint64_t& written) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take fewer bytes than offered; counting each part as it goes keeps the total
    // right even when a later part fails.
    written += static_cast<uint64_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Counts the pruning tasks in flight, so that tests can wait for them.
struct Pruning {
  std::mutex mu;  // guards running
  std::condition_variable idle;
  int running = 0;

  void Start() {
    std::lock_guard lock(mu);
    ++running;
  }
  void Done() {
    std::lock_guard lock(mu);
    if (--running == 0) idle.notify_all();
  }
};

// Never destroyed: pruning tasks may still be running while the process ends.
Pruning& Prunings() {
  static Pruning* p = new Pruning();
  return *p;
}

}  // namespace

LogRotater::LogRotater(std::string dir, MicrosClock clock)
    : dir_(std::move(dir)), clock_(clock ? std::move(clock) : MicrosClock(SystemMicros)) {}

LogRotater::~LogRotater() {
  if (file_ >= 0) ::close(file_);
}

void LogRotater::Write(std::string_view line) {
  const size_t end = line.size();
  std::lock_guard lock(mu_);
  WriteLines(line, std::span<const size_t>(&end, 1));
}

void LogRotater::WriteBatch(const quorlog::LineBatch& lines) {
  std::lock_guard lock(mu_);
  WriteLines(lines.bytes, lines.ends);
}

void LogRotater::WriteLines(std::string_view bytes, std::span<const size_t> ends) {
  // The lines for the open file not written yet: bytes[run_begin, run_end).
  size_t run_begin = 0, run_end = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    // `ends` holds the offset just past each line: with {3, 5}, the lines are bytes [0, 3) and [3,
    // 5).
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    const size_t length = ends[i] - begin;
    // Bytes waiting in the run count too, as size_ covers just what was written. With 2097151
    // bytes taken, a line of 1 byte still fits and one of 2 starts a new file.
    if (size_ + (run_end - run_begin) + length > kMaxLogFileBytes && file_ >= 0) {
      WriteAll(file_, bytes.substr(run_begin, run_end - run_begin), size_);
      ::close(file_);
      file_ = -1;
    }
    if (file_ < 0) {
      run_begin = run_end = begin;
      if (!Open()) {
        run_begin = run_end = ends[i];  // the line is lost; the next one tries again
        continue;
      }
    }
    run_end = ends[i];
  }
  if (file_ >= 0) WriteAll(file_, bytes.substr(run_begin, run_end - run_begin), size_);
}

bool LogRotater::Open() {
  std::string name = "kestivon_" + std::to_string(clock_()) + ".log";
  std::filesystem::path path = std::filesystem::path(dir_) / name;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  file_ = fd;
  size_ = 0;
  // Counted before the thread exists, so that a WaitForPruning right after the write cannot find 0
  // and return too early.
  Prunings().Start();
  try {
    // The thread gets its own copy of the directory name, as it may outlive the rotater. Pruning
    // can log, which must not happen here while mu_ is held.
    std::thread([dir = dir_] {
      cleanUpOldLogfiles(dir);
      Prunings().Done();
    }).detach();
  } catch (const std::system_error&) {
    Prunings().Done();  // no task to prune this time; the next new file tries again
  }
  return true;
}

void LogRotater::Close() {
  std::lock_guard lock(mu_);
  if (file_ >= 0) ::close(file_);
  file_ = -1;
  size_ = 0;
}

void WaitForPruning() {
  Pruning& p = Prunings();
  std::unique_lock lock(p.mu);
  p.idle.wait(lock, [&] { return p.running == 0; });
}

void cleanUpOldLogfiles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = dir.empty() ? fs::path(".") : fs::path(dir);
  std::vector<std::string> names;
  fs::directory_iterator it(root, ec);
  if (ec) {
    quorlog::Logf("cleanUpOldLogfiled: ReadDir failed: %s",
                  ("open " + root.string() + ": " + ec.message()).c_str());
    return;
  }
  // On an error, increment turns `it` into the end iterator, so the loop stops and ec is looked at
  // below.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (IsLogFileName(name)) names.push_back(std::move(name));
  }
  if (ec) {
    quorlog::Logf("cleanUpOldLogfiled: ReadDir failed: %s",
                  ("readdir " + root.string() + ": " + ec.message()).c_str());
    return;
  }
  if (names.size() <= kLogFilesKept) return;
  std::sort(names.begin(), names.end());
  // With 13 names, i runs from 0 to 2 and the last 10 stay.
  for (size_t i = 0; i + kLogFilesKept < names.size(); ++i) {
    fs::path path = root / names[i];
    // A file already gone, say through another pruning task, is no error here.
    fs::remove(path, ec);
    if (ec) {
      quorlog::Logf("cleanUpOldLogfiles: Remove failed: %s",
                    ("remove " + path.string() + ": " + ec.message()).c_str());
    }
  }
}

void SetLogdir(std::string_view dir) {
  static std::atomic<bool> set{false};
  // exchange lets exactly one caller see false, even when threads race; Close does not reset the
  // flag.
  if (set.exchange(true)) return;
  quorlog::SetSink(std::make_shared<LogRotater>(std::string(dir)));
}

void Close() { quorlog::CloseSink(); }

}  // namespace quor::log_rotation
