#pragma once

// The quorappglue binary run as a child process for process-level tests: started on port
// "0" with a fresh log directory, its start line read from a pipe.

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::processtest {

// The endpoint's reply to "BuildNumber".
inline const std::string kFortyTwo = "{\n  \"error\": \"\",\n  \"result\": 42\n}";

inline constexpr uint64_t kMiB = 1024 * 1024;

// How the binary is started.
struct ProcessOptions {
  std::string port = "0";
  // Start the binary through an intermediate shell, which becomes its parent.
  bool through_shell = false;
  // Variables added to the binary's environment (the limits it reads at start).
  std::vector<std::pair<std::string, std::string>> env;
  // The open-file limit (soft and hard) of the binary, as `ulimit -n` would set it.
  std::optional<rlim_t> max_files;
  // Another build of the program to run (a benchmark pairs the code before a change with
  // it); empty: this build's.
  std::string binary;
};

class ProcessUnderTest {
 public:
  // Starts the binary with `port` and a new log directory and reads its start line (empty
  // when the process wrote none). With `through_shell`, the binary is started by an
  // intermediate shell, which becomes its parent; KillParent ends that shell. Throws
  // std::runtime_error when it cannot start.
  explicit ProcessUnderTest(const std::string& port = "0", bool through_shell = false)
      : ProcessUnderTest(ProcessOptions{port, through_shell, {}, std::nullopt, {}}) {}
  explicit ProcessUnderTest(const ProcessOptions& options);
  // Kills the process if it is still running and removes the log directory.
  ~ProcessUnderTest();

  ProcessUnderTest(const ProcessUnderTest&) = delete;
  ProcessUnderTest& operator=(const ProcessUnderTest&) = delete;

  const std::string& StartLine() const { return start_line_; }
  const std::string& Token() const { return token_; }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  const std::string& LogDir() const { return log_dir_; }

  // Reads the next line of standard output (without its line feed); nullopt at the end.
  std::optional<std::string> ReadStdoutLine();

  // Sends `signal` to the process.
  void Signal(int signal);
  // SIGKILLs the intermediate shell (through_shell only) and reaps it. The process itself
  // becomes this test process's child (the test process is made a subreaper), so that
  // WaitForExit still works.
  void KillParent();
  // Waits (by polling) until the process has ended; returns its wait status.
  int WaitForExit();
  // True while the process has not ended (it is not reaped).
  bool Running();
  // Ends the process with SIGTERM, which writes out its log, and returns its wait status.
  int Stop();

  // The process's resident memory now, and the most it has had since it started or since
  // ResetPeakMemory, in bytes.
  uint64_t MemoryBytes() const;
  uint64_t PeakMemoryBytes() const;
  void ResetPeakMemory();
  // The minor page faults of the process since it started (all its tasks, those ended
  // too): the pages it touched for the first time, each of them mapped and zeroed.
  uint64_t MinorFaults() const;

  // The log lines of all log files in name order, without their date prefix.
  std::vector<std::string> LogLines() const;
  // The names of the files in the log directory, sorted.
  std::vector<std::string> LogFiles() const;

 private:
  pid_t pid_ = -1;
  pid_t shell_pid_ = -1;
  int stdout_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;  // the wait status, once reaped
  std::string log_dir_;
  std::string start_line_;
  std::string token_;
  int port_ = 0;
};

// The body of a call of `method` with the process's token, `params` its arguments as JSON
// (without the brackets of the list).
std::string RpcBody(const ProcessUnderTest& p, std::string_view method, std::string_view params);

// The head of a POST to "/rpc" of a JSON body of `length` bytes, with `extra` fields (each
// ending in CRLF).
std::string PostHead(uint64_t length, std::string_view extra = "");

// The environment of a binary whose memory a test bounds, with the test's own
// ASAN_OPTIONS: under AddressSanitizer without the allocator's quarantine, which would
// otherwise keep every freed body resident, and without heap poisoning, which marks every
// freed body's room in the shadow memory (an eighth of a body's reserved room, touched at
// once, whether the body came or not). The bounds are about what the program holds, not
// what the sanitizer keeps.
std::vector<std::pair<std::string, std::string>> MemoryEnv();

}  // namespace quor::processtest
