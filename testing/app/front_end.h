#pragma once

// FrontEnd: a quorappglue program run as a child process and driven as the front end
// drives it: "Config" with the loopback server's address over plain HTTP and a database
// directory of its own, sessions, and calls that give the reply's error and result. Calls
// may come from several tasks at once; each runs on a connection of its own. A session's
// "/notify" stream is read by a task of its own that keeps every change it brings. The
// program can be ended and started again on the same directories. Tests only.

#include "quorappglue/process_under_test.h"
#include "testing/http_test_client.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quor::testing {

struct FrontEndReply {
  std::string error;
  nlohmann::json result;
};

class FrontEnd {
 public:
  // Starts the program with a new, empty database directory. Throws std::runtime_error
  // when it cannot start.
  FrontEnd();
  // Ends the program and removes its directories.
  ~FrontEnd();
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  // "Config" naming the messaging server at `host`:`port` over plain HTTP, this program's
  // database and attachment directories and the schema directory `schema_dir`.
  FrontEndReply Configure(std::string_view host, int port, std::string_view schema_dir);
  // "NewSession": the new session's number, or 0 when it failed (the failure is reported
  // to the running test).
  int64_t NewSession();

  // `method` with the one parameter object `params`.
  FrontEndReply Call(std::string_view method, const nlohmann::json& params);
  // `method` on `session` with the further members `members` (an object or null).
  FrontEndReply Call(int64_t session, std::string_view method,
                     const nlohmann::json& members = nullptr);

  // The session's next notification item ("WaitForNotification"), as its JSON object;
  // waits until there is one.
  nlohmann::json NextNotification(int64_t session);
  // Reads the session's items until a notify-event arrives and returns its event code.
  int NextNotifyEvent(int64_t session);

  // Opens "/notify" for `session` with `origin` and the program's token, and reads it on a
  // task of its own until the program closes it. False when the opening was refused.
  bool OpenNotify(int64_t session, std::string_view origin = "http://localhost:3000");
  // The first change (a {"type", "data"} object) that the session's stream has brought and
  // that `match` accepts, waiting for it up to `limit`; nullopt when none came. A frame
  // that carries a list of changes counts as each of them.
  std::optional<nlohmann::json> WaitFrame(int64_t session,
                                          const std::function<bool(const nlohmann::json&)>& match,
                                          std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Every change the session's stream has brought so far.
  std::vector<nlohmann::json> Frames(int64_t session);

  // Ends the program with SIGTERM and gives its wait status and log lines; the
  // directories stay. The streams' readers end with it.
  struct Ended {
    int status = 0;
    std::vector<std::string> log;
  };
  Ended Stop();
  // Ends the program with SIGKILL, as a crash would (nothing is written out), unless it
  // has ended already, and gives its wait status and the log lines it wrote; the
  // directories stay. The streams' readers end with it.
  Ended Kill();
  // Starts the program again on the same directories (after Stop or Kill).
  void Start();

  const std::string& DatabaseDir() const { return db_dir_; }
  processtest::ProcessUnderTest& Process() { return *process_; }

 private:
  struct Stream;
  void EndStreams();

  std::unique_ptr<testclient::HttpClient> TakeConnection();
  void ReturnConnection(std::unique_ptr<testclient::HttpClient> conn);

  std::string dir_;  // holds the database and attachment directories
  std::string db_dir_;
  std::unique_ptr<processtest::ProcessUnderTest> process_;
  std::mutex mu_;
  std::vector<std::unique_ptr<testclient::HttpClient>> idle_;  // guarded by mu_
  std::map<int64_t, std::shared_ptr<Stream>> streams_;          // guarded by mu_
};

}  // namespace quor::testing
