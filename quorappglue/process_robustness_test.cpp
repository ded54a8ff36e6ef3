// The real quorappglue binary under load and bad input: descriptor exhaustion, time-outs,
// huge and malformed bodies, overlong logged values, and what reaches standard output.
// Limits are set short through the environment the binary reads at start.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorappglue/process_under_test.h"
#include "quorappglue/raw_connection.h"
#include "testing/http_test_client.h"

namespace quor::processtest {
namespace {

using testclient::Headers;
using testclient::HttpClient;
using testclient::HttpReply;
using testclient::WebsocketClient;

const std::string kFortyTwo = "{\n  \"error\": \"\",\n  \"result\": 42\n}";
const Headers kGoodOrigin = {{"Origin", "http://localhost:3000"}};

std::string BuildNumberCall(const ProcessUnderTest& p) {
  return R"({"token":")" + p.Token() + R"(","method":"BuildNumber","params":[{}]})";
}

int CountLines(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Unreadable first "/notify" frames are logged; standard output ends after the start line.
TEST(ProcessOutput, NothingButTheStartLineReachesStandardOutput) {
  ProcessUnderTest p;
  ASSERT_GT(p.Port(), 0);
  const char* frames[] = {"not json", R"({"Token":"x","SessionID":"1"})", R"({"Token":5})", "[1]"};
  for (const char* frame : frames) {
    WebsocketClient ws(p.Port());
    ASSERT_EQ(ws.Handshake(kGoodOrigin).status, 101);
    ws.WriteText(frame);
    EXPECT_FALSE(ws.Read()) << frame;
  }
  int status = p.Stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_FALSE(p.ReadStdoutLine());  // the pipe ends: no line after the start line
  std::vector<std::string> lines = p.LogLines();
  EXPECT_EQ(CountLines(lines, "warning: notify: Failed to read websocket frame: "), 4);
}

// Invalid chunked encoding is answered 400 and the connection closed; the next
// connection is served.
TEST(MalformedBodies, InvalidChunkedEncodingIs400) {
  ProcessUnderTest p;
  ASSERT_GT(p.Port(), 0);
  const std::string head =
      "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"size not hex", "ZZ\r\n{}\r\n0\r\n\r\n"},
      {"data longer than its size", "2\r\n{}}}\r\n0\r\n\r\n"},
      {"no line end after the size", "2 {}\r\n0\r\n\r\n"},
      {"size overflows", "FFFFFFFFFFFFFFFFFFFF\r\n{}\r\n0\r\n\r\n"},
      {"bad extension", "2;=\r\n{}\r\n0\r\n\r\n"},
  };
  for (const auto& [what, body] : cases) {
    RawConnection c(p.Port());
    ASSERT_TRUE(c.Send(head + body)) << what;
    std::optional<std::string> reply = c.ReadUntilClosed();
    ASSERT_TRUE(reply) << what << ": the connection stayed open";
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 400 ")) << what << ": " << *reply;
  }
  HttpClient client(p.Port());
  EXPECT_EQ(client.PostRPC(BuildNumberCall(p)).body, kFortyTwo);
}

// A method name is answered in full but logged cut at the logged-value length, which the
// program reads at start; a 5 MB name leaves every log file within the file-size cap.
TEST(LoggedValues, AnOverlongMethodNameIsCutInTheLog) {
  const std::string huge(5 * 1024 * 1024, 'M');
  const struct {
    std::optional<std::string> cut_at;  // QUORAPPGLUE_LOG_VALUE_BYTES
    std::string name;
    std::string logged;
  } cases[] = {
      {std::nullopt, huge, std::string(4096, 'M') + "... (5242880 bytes)"},
      {std::nullopt, "BuildNumberX", "BuildNumberX"},
      {"8", "NoSuchMethodHere", "NoSuchMe... (16 bytes)"},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    if (c.cut_at) options.env = {{"QUORAPPGLUE_LOG_VALUE_BYTES", *c.cut_at}};
    ProcessUnderTest p(options);
    ASSERT_GT(p.Port(), 0);
    HttpClient client(p.Port());
    HttpReply r = client.PostRPC(R"({"token":")" + p.Token() + R"(","method":")" + c.name + R"(","params":[{}]})");
    EXPECT_EQ(r.body, "{\n  \"error\": \"Unknown method " + c.name + "\",\n  \"result\": \"\"\n}")
        << c.logged;
    p.Stop();
    for (const auto& name : p.LogFiles()) {
      EXPECT_LE(std::filesystem::file_size(p.LogDir() + "/" + name), 2097152u) << name;
    }
    std::vector<std::string> lines = p.LogLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "METHOD: " + c.logged), 1) << c.logged;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "DONE METHOD: " + c.logged), 1) << c.logged;
  }
}

}  // namespace
}  // namespace quor::processtest
