// The loopback_server program, run as a child process and reached by a bare client.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quorlib/util/idtext.h"
#include "testing/loopback/curl_client.h"
#include "testing/loopback/loopback_server.h"

// Handed to posix_spawn so that the server inherits this process's environment; POSIX leaves the
// declaration to the program.
extern char** environ;

namespace quor::loopback {
namespace {

// The program started with `args`, its standard output read line by line.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the write end becomes descriptor 1, so what the server prints arrives in this
    // process.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // By convention argv[0] is the program itself. This insert must come before the pointers are
    // taken below, as it can move the strings.
    args.insert(args.begin(), QUOR_LOOPBACK_SERVER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int err = posix_spawn(&pid_, QUOR_LOOPBACK_SERVER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The stream now owns the read end, and the destructor's fclose closes it. The parent's write
    // end is closed just above; were it open, a read after the child's exit would block instead of
    // meeting end of file.
    out_ = ::fdopen(fds[0], "r");
    if (err != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~Child() {
    // A failed ASSERT or a parse exception leaves a test before Terminate; the child is then
    // killed and reaped here, so it neither outlives the test nor stays a zombie.
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) ::fclose(out_);
  }
  std::string ReadLine() {
    char buf[4096];
    // Blocks until a line or end of file comes. End of file gives an empty string, which
    // json::parse rejects by throwing, so a server that died early fails the test.
    if (::fgets(buf, sizeof buf, out_) == nullptr) return {};
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // SIGTERM, then the exit status.
  int Terminate() {
    ::kill(pid_, SIGTERM);
    return Wait();
  }
  // The exit status once the program ends by itself; -1 when a signal ended it.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the pid may belong to another process, so the destructor must not signal it.
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool reaped_ = false;
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LoopbackServerProgramTest, ServesTlsWithTheCertificatesItWrites) {
  const std::string dir = ::testing::TempDir() + "loopback-program-certs";
  Child child({"--tls-dir", dir, "--hold-ms", "0"});
  // The program prints this line after Start has returned and the certificates are written, so
  // reading it also waits for both.
  auto first = nlohmann::json::parse(child.ReadLine());
  const int port = std::stoi(first.at("port").get<std::string>());
  EXPECT_EQ(nlohmann::json::parse(child.ReadLine()).at("certs"), dir);

  CurlOptions options;
  options.port = port;
  options.ca_pem = ReadFile(std::filesystem::path(dir) / "ca.pem");
  CurlClient client(options);
  CurlReply started = client.Send("GET", "action/start-new-session",
                                  {{"Build-Identifier", std::string(kBuildIdentifier)}});
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.status, 200);
  // The session token is the body of the start reply, in Base64.
  EXPECT_EQ(client.Send("GET", "action/ping", {{"Session-Token", util::Base64Std(started.body)}})
                .status,
            200);
  EXPECT_EQ(child.Terminate(), 0);
  std::filesystem::remove_all(dir);
}

TEST(LoopbackServerProgramTest, PlainHttpAndAViolationInTheExitStatus) {
  Child child({"--plain", "--host", "chat.localhost"});
  auto first = nlohmann::json::parse(child.ReadLine());
  CurlOptions options;
  options.port = std::stoi(first.at("port").get<std::string>());
  options.tls = false;
  CurlClient client(options);
  EXPECT_EQ(client.Send("GET", "action/ping").status, 400);  // no Session-Token
  // The refused ping counts as a violation, which turns the exit status from 0 into 2.
  EXPECT_EQ(child.Terminate(), 2);
}

TEST(LoopbackServerProgramTest, RefusesArgumentsItDoesNotKnow) {
  Child child({"--colour"});
  // The arguments are checked before the server starts, so the program ends without a signal.
  EXPECT_EQ(child.Wait(), 64);
}

}  // namespace
}  // namespace quor::loopback
