// A fresh quorappglue process met the way the front end first meets it, step by step and
// in order: the start line, the envelope's exact bytes, sessions before and after the
// configuration, the session checks, an unknown account, the standalone methods, the
// notification socket's refusals, and the two ways the process ends. No messaging
// server is needed.

#include "quorappglue/process_under_test.h"
#include "testing/http_test_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace quor::processtest {
namespace {

using testclient::Headers;
using testclient::HttpClient;
using testclient::HttpReply;
using testclient::WebsocketClient;

std::string Reply(const std::string& error, const std::string& result) {
  return "{\n  \"error\": \"" + error + "\",\n  \"result\": " + result + "\n}";
}
std::string Failed(const std::string& error) { return Reply(error, "\"\""); }

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/quor_e2e_XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(FirstUse, AFreshProcessStepByStep) {
  ProcessUnderTest p;

  // 1. One start line: the token (32 characters of the standard base64 alphabet, no
  //    padding) and the bound port.
  nlohmann::json start = nlohmann::json::parse(p.StartLine());
  ASSERT_TRUE(start.is_object()) << p.StartLine();
  EXPECT_EQ(start.size(), 2u);
  const std::string token = start.value("token", "");
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9+/]{32}"))) << token;
  EXPECT_EQ(start.value("port", ""), std::to_string(p.Port()));
  ASSERT_NE(p.Port(), 0);

  HttpClient client(p.Port());
  auto call = [&](const std::string& method, const std::string& params) {
    return client
        .PostRPC(R"({"token":")" + token + R"(","method":")" + method + R"(","params":[)" +
                 params + "]}")
        .body;
  };

  // 2. The envelope's exact bytes and headers; the cross-origin preflight.
  HttpReply build = client.PostRPC(R"({"token":")" + token +
                                   R"(","method":"BuildNumber","params":[{}]})");
  EXPECT_EQ(build.status, 200);
  EXPECT_EQ(build.body, "{\n  \"error\": \"\",\n  \"result\": 42\n}");
  EXPECT_EQ(build.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(build.Header("Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_EQ(build.Header("Access-Control-Allow-Headers"), "X-Requested-With,content-type");
  EXPECT_EQ(build.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_TRUE(build.Header("X-Powered-By"));
  HttpReply preflight = client.Send("OPTIONS", "/rpc", "",
                                    {{"Origin", "http://localhost:3000"},
                                     {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");

  // 3. Before the configuration there are no sessions.
  EXPECT_EQ(call("NewSession", "{}"), Failed("unexpected end of JSON input"));
  EXPECT_EQ(call("EnumerateLocalAccounts", R"({"SessionID":1})"), Failed("Unknown session"));

  // 4. Configured (the server port is never reached here): no accounts, sessions from 1.
  TempDir db, attachments;
  EXPECT_EQ(call("Config", R"({"QuorLocalDatabaseDir":")" + db.Path() +
                               R"(","QuorLocalAttachmentDir":")" + attachments.Path() +
                               R"(","QuorServHost":"localhost","QuorServPort":"9",)"
                               R"("QuorUseTLS":"false"})"),
            Reply("", "null"));
  EXPECT_EQ(call("EnumerateLocalAccounts", "{}"), Reply("", "[]"));
  EXPECT_EQ(call("NewSession", "{}"), Reply("", "{\n    \"SessionID\": 1\n  }"));
  EXPECT_EQ(call("NewSession", "{}"), Reply("", "{\n    \"SessionID\": 2\n  }"));
  EXPECT_EQ(call("Close", R"({"SessionID":1})"), Reply("", "\"\""));

  // 5. The session check.
  EXPECT_EQ(call("AccountId", R"({"SessionID":0})"), Failed("Invalid session: 0"));
  EXPECT_EQ(call("AccountId", R"({"SessionID":-3})"), Failed("Invalid session: 0"));
  EXPECT_EQ(call("AccountId", R"({"SessionID":99})"), Failed("Unknown session"));
  const std::string text_id = call("AccountId", R"({"SessionID":"1"})");
  EXPECT_NE(text_id.find("1 error(s) decoding:"), std::string::npos) << text_id;
  EXPECT_NE(text_id.find("SessionID"), std::string::npos) << text_id;

  // 6. An account this machine does not hold (on the session still open).
  EXPECT_EQ(call("StartUp",
                 R"({"SessionID":2,"Username":"alice","ServerURI":"localhost","Password":"pw"})"),
            Failed("Unknown account: alice localhost"));

  // 7. The standalone methods.
  const std::string symbols = call(
      "EncodeKestivonCodeSymbols",
      R"({"Data":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21]})");
  nlohmann::json symbols_reply = nlohmann::json::parse(symbols);
  EXPECT_EQ(symbols_reply["result"],
            nlohmann::json({0, 3, 6,  9, 2, 4, 6, 4, 4, 9,  5,  4, 0,  3,  1, 5, 1, 4, 0,
                            8, 6, 6,  6, 0, 2, 5, 9, 4, 0,  6,  2, 11, 2,  4, 6, 7, 1, 2,
                            8, 4, 0,  2, 1, 5, 0, 9, 4, 5,  6,  7, 11, 11, 6, 1, 3, 8, 2,
                            8, 9, 11, 0, 5, 4, 6, 6, 9, 11, 10, 8, 3,  6,  7, 0, 9, 8, 8}));
  EXPECT_EQ(call("EncodeKestivonCodeSymbols",
                 R"({"Data":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]})"),
            Failed("Not enough bytes to encode"));
  EXPECT_EQ(nlohmann::json::parse(call("DetectLinkTag", R"({"URL":"http://example.invalid/"})"))
                .value("error", ""),
            "Scheme http unsupported");

  // 8. The notification socket: an Origin is required, then the token and the session.
  {
    WebsocketClient ws(p.Port());
    EXPECT_EQ(ws.Handshake({}).status, 403);
  }
  const Headers origin = {{"Origin", "http://localhost"}};
  {
    WebsocketClient ws(p.Port());
    ASSERT_EQ(ws.Handshake(origin).status, 101);
    ws.WriteText(R"({"Token":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","SessionID":2})");
    EXPECT_EQ(ws.Read(), "Wrong token");
    bool clean = false;
    EXPECT_FALSE(ws.Read(&clean));
    EXPECT_TRUE(clean);
  }
  {
    WebsocketClient ws(p.Port());
    ASSERT_EQ(ws.Handshake(origin).status, 101);
    ws.WriteText(R"({"Token":")" + token + R"(","SessionID":0})");
    EXPECT_EQ(ws.Read(), "Invalid session: 0");
    bool clean = false;
    EXPECT_FALSE(ws.Read(&clean));
    EXPECT_TRUE(clean);
  }

  // 9. SIGTERM: status 0, the log's last lines, and the token nowhere in it.
  p.Signal(SIGTERM);
  const int status = p.WaitForExit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::vector<std::string> lines = p.LogLines();
  EXPECT_TRUE(Contains(lines, "METHOD: BuildNumber"));
  EXPECT_TRUE(Contains(lines, "debug: Received signal: terminated"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "debug: Exit");
  for (const auto& line : lines) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

// 10. Started through a shell that is then killed, the process notices its parent has gone
//     (at its next parent check) and ends by itself.
TEST(FirstUse, AProcessWhoseParentIsKilledEndsByItself) {
  ProcessUnderTest p("0", /*through_shell=*/true);
  ASSERT_GT(p.Port(), 0);
  p.KillParent();
  const int status = p.WaitForExit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Contains(p.LogLines(), "debug: Parent process is no longer running"));
}

}  // namespace
}  // namespace quor::processtest
