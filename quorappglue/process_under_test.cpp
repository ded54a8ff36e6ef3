/*
 * Runs the program as a child process with a log directory of its own, and lets a test signal it,
 * measure it and read its logs. The constructor forks and then blocks until the child has printed
 * its start line or closed standard output; token and port are taken from that line. Waiting,
 * signalling and the /proc readings all go by the process id kept from then on. The exit status
 * can be collected from the system only once, so the waiting methods store it for later calls. The
 * destructor kills what still runs and deletes the logs, which must be read before.
 */
#include "quorappglue/process_under_test.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quor::processtest {
namespace {

namespace fs = std::filesystem;

// Reads one byte at a time, so that nothing after the line end is taken from the pipe and lost to
// the next call. An empty line gives "", the end of the stream no value; a last line without a
// line end is still returned.
std::optional<std::string> ReadLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

ProcessUnderTest::ProcessUnderTest(const ProcessOptions& options) {
  const std::string& port = options.port;
  const bool through_shell = options.through_shell;
  char tmpl[] = "/tmp/quorappglue_test_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  log_dir_ = tmpl;

  int out[2], pid_pipe[2];
  // The close-on-exec flag keeps these ends out of the program and of children started later. The
  // copies made by dup2 do not have the flag and survive.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(pid_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const std::string binary = options.binary.empty() ? QUORAPPGLUE_BINARY : options.binary;
  std::vector<std::string> args;
  if (through_shell) {
    // The shell starts the binary in the background, reports its process id on fd 3 and
    // waits for it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // With sh -c the words after the script count from $0: binary, port, log directory. When the
    // shell dies, the subreaper setting above makes this process the new parent, so it can wait
    // for the program.
    args = {"/bin/sh",          "-c", "\"$0\" \"$1\" \"$2\" & echo $! >&3; wait",
            binary, port, log_dir_};
  } else {
    args = {binary, port, log_dir_};
  }
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // Set after the fork, so the test's own environment stays as it was.
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    if (options.max_files) {
      // Soft and hard limit are both lowered, so an unprivileged program cannot raise its limit
      // again.
      rlimit limit{*options.max_files, *options.max_files};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    ::dup2(out[1], 1);
    ::dup2(pid_pipe[1], 3);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(pid_pipe[1]);
  // The parent's write ends are closed by now; while one was open, reading could never reach the
  // end of the stream.
  stdout_fd_ = out[0];
  if (through_shell) {
    shell_pid_ = child;
    std::optional<std::string> pid_text = ReadLine(pid_pipe[0]);
    if (!pid_text) throw std::runtime_error("the shell reported no process id");
    pid_ = static_cast<pid_t>(std::stol(*pid_text));
  } else {
    pid_ = child;
  }
  ::close(pid_pipe[0]);

  start_line_ = ReadLine(stdout_fd_).value_or("");
  if (!start_line_.empty()) {
    auto doc = nlohmann::json::parse(start_line_);
    token_ = doc.at("token").get<std::string>();
    port_ = std::stoi(doc.at("port").get<std::string>());
  }
}

ProcessUnderTest::~ProcessUnderTest() {
  // A collected process id may already belong to another process, so it must not be signalled
  // again.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (shell_pid_ > 0) {
    ::kill(shell_pid_, SIGKILL);
    ::waitpid(shell_pid_, nullptr, 0);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(log_dir_, ec);
}

std::optional<std::string> ProcessUnderTest::ReadStdoutLine() { return ReadLine(stdout_fd_); }

void ProcessUnderTest::Signal(int signal) { ::kill(pid_, signal); }

void ProcessUnderTest::KillParent() {
  if (shell_pid_ <= 0) throw std::runtime_error("not started through a shell");
  ::kill(shell_pid_, SIGKILL);
  ::waitpid(shell_pid_, nullptr, 0);
  // Tells the destructor that the shell is already gone.
  shell_pid_ = -1;
}

// Returns the raw wait status, to be read with WIFEXITED and WEXITSTATUS. It has no time limit. A
// process started through a shell becomes a child of the test only after KillParent, so call that
// first.
int ProcessUnderTest::WaitForExit() {
  if (reaped_) return status_;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  reaped_ = true;
  status_ = status;
  return status;
}

bool ProcessUnderTest::Running() {
  if (reaped_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // Asking collects the status of an ended process, so it is kept here for WaitForExit.
    reaped_ = true;
    status_ = status;
    return false;
  }
  return true;
}

int ProcessUnderTest::Stop() {
  Signal(SIGTERM);
  return WaitForExit();
}

namespace {

// A "Vm...: <n> kB" line of /proc/<pid>/status, in bytes.
uint64_t StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon makes the name match in full. "VmRSS:  2048 kB" gives 2048 * 1024 = 2097152;
    // stoull skips the blanks and stops before the unit.
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  throw std::runtime_error("no " + field + " in the process status");
}

}  // namespace

uint64_t ProcessUnderTest::MemoryBytes() const { return StatusBytes(pid_, "VmRSS"); }
// The highest resident size since the start or the last ResetPeakMemory.
uint64_t ProcessUnderTest::PeakMemoryBytes() const { return StatusBytes(pid_, "VmHWM"); }

void ProcessUnderTest::ResetPeakMemory() {
  std::ofstream out("/proc/" + std::to_string(pid_) + "/clear_refs");
  out << "5";  // resets the peak to the present size
  // The text is buffered until the flush, so a refused write shows only here.
  if (!out.flush()) throw std::runtime_error("cannot reset the peak memory");
}

uint64_t ProcessUnderTest::MinorFaults() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name (field 2) is in parentheses and may hold blanks and parentheses itself; the
  // fields after its last ")" begin with the state (field 3), and minflt is field 10.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) throw std::runtime_error("no process status");
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  // Skips fields 3 to 9, seven in all, so the next read is field 10.
  for (int i = 3; i < 10; ++i) fields >> field;
  uint64_t faults = 0;
  if (!(fields >> faults)) throw std::runtime_error("no minor faults in the process status");
  return faults;
}

std::vector<std::string> ProcessUnderTest::LogFiles() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(log_dir_))
    names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting gives LogLines a fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ProcessUnderTest::LogLines() const {
  std::vector<std::string> lines;
  for (const auto& name : LogFiles()) {
    std::ifstream in(fs::path(log_dir_) / name);
    std::string line;
    while (std::getline(in, line)) {
      // The time stamp with its blank is 20 characters: "2026/12/14 13:50:00 debug: Exit" becomes
      // "debug: Exit". Shorter lines stay whole.
      constexpr size_t kPrefix = std::char_traits<char>::length("2026/12/14 13:50:00 ");
      lines.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
    }
  }
  return lines;
}

// Nothing is escaped. The params are the array's content: "" gives [] and "{}" gives [{}].
std::string RpcBody(const ProcessUnderTest& p, std::string_view method, std::string_view params) {
  return R"({"token":")" + p.Token() + R"(","method":")" + std::string(method) + R"(","params":[)" +
         std::string(params) + "]}";
}

// Only the head; the caller sends the body and may declare another length than it sends. Each line
// in extra must end in \r\n.
std::string PostHead(uint64_t length, std::string_view extra) {
  return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         std::string(extra) + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::vector<std::pair<std::string, std::string>> MemoryEnv() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already set are kept in front, since the later of two equal ones wins. Without a
  // quarantine freed memory does not count towards the measured size.
  std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  return {{"ASAN_OPTIONS", options + "quarantine_size_mb=0:poison_heap=0"}};
}

}  // namespace quor::processtest
