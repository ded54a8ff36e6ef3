/*
 * Does the launcher's file and process work with direct system calls and reports failures as error
 * texts. The functions share no state, but two of them fit together: OpenLogFile marks its
 * descriptor close-on-exec and RunAndWait puts the null device on descriptors 0 to 2, so the
 * started program gets neither the log nor the launcher's own streams.
 */
#include "launcher/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "quorlib/kesupdate/path.h"

extern char** environ;

namespace quor::launcher {

Result<std::string> OwnFolder() {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Failf("readlink /proc/self/exe failed: %s", std::strerror(errno));
    // readlink cuts a long path without an error, so only a result shorter than the buffer is
    // known to be whole. A path of 256 bytes fills the first buffer and is read again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  size_t slash = buf.rfind('/');
  if (slash == std::string::npos) return Failf("program path %s has no folder", buf.c_str());
  // A program directly in the root, such as "/launcher", would otherwise give an empty folder.
  return slash == 0 ? std::string("/") : buf.substr(0, slash);
}

Result<void> MakeDirs(const std::string& dir, unsigned mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Failf("%s is not a directory", dir.c_str());
  }
  std::string parent = kesupdate::CleanPath(dir + "/..");
  // Missing parents are made first. The recursion stops at the root, at "." and at paths ending in
  // "..".
  if (parent != dir && parent != "." && parent != "/" && !parent.ends_with("..")) {
    QUOR_TRY(MakeDirs(parent, mode));
  }
  if (::mkdir(dir.c_str(), mode) == 0) return Ok();
  // Saved because the stat below can overwrite errno.
  int err = errno;
  // Another launcher may have made it meanwhile.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
  return Failf("mkdir %s: %s", dir.c_str(), std::strerror(err));
}

Result<int> OpenLogFile(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, also when several launchers have it
  // open.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0700);
  if (fd < 0) return Failf("open %s: %s", path.c_str(), std::strerror(errno));
  struct stat st{};
  // Asks the open descriptor and not the path, so the file tested is the one that will be written.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failf("%s is not a regular file", path.c_str());
  }
  // Writes to a regular file never block; the flag only kept a FIFO from holding the open.
  ::fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

Result<void> RunAndWait(const std::string& program, std::span<const char* const> args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Failf("starting %s failed: %s", program.c_str(), std::strerror(rc));

  int status = 0;
  // A signal handler can interrupt the wait; only then is it repeated.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return Failf("waiting for %s failed: %s", program.c_str(), std::strerror(errno));
    }
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Ok();
    return Failf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return Failf("signal: %s", ::strsignal(WTERMSIG(status)));
  return Failf("unexpected wait status %d", status);
}

}  // namespace quor::launcher
