// The real quorappglue binary under load and bad input: descriptor exhaustion, time-outs,
// huge and malformed bodies, overlong logged values, and what reaches standard output.
// Limits are set short through the environment the binary reads at start.

#include "quorappglue/process_under_test.h"
#include "testing/http_test_client.h"
#include "testing/raw_connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quor::processtest {
namespace {

using testclient::Headers;
using testclient::HttpClient;
using testclient::HttpReply;
using testclient::RawConnection;
using testclient::WebsocketClient;

const Headers kFrontEndOrigin = {{"Origin", "http://localhost:3000"}};

std::string BuildNumberCall(const ProcessUnderTest& p) {
  return R"({"token":")" + p.Token() + R"(","method":"BuildNumber","params":[{}]})";
}

int CountLines(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

// Unreadable first "/notify" frames are logged; standard output ends after the start line.
TEST(ProcessOutput, NothingButTheStartLineReachesStandardOutput) {
  ProcessUnderTest p;
  ASSERT_GT(p.Port(), 0);
  const char* frames[] = {"not json", R"({"Token":"x","SessionID":"1"})", R"({"Token":5})", "[1]"};
  for (const char* frame : frames) {
    WebsocketClient ws(p.Port());
    ASSERT_EQ(ws.Handshake(kFrontEndOrigin).status, 101);
    ws.WriteText(frame);
    EXPECT_FALSE(ws.Read()) << frame;
  }
  int status = p.Stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_FALSE(p.ReadStdoutLine());  // the pipe ends: no line after the start line
  std::vector<std::string> lines = p.LogLines();
  EXPECT_EQ(CountLines(lines, "warning: notify: Failed to read websocket frame: "), 4);
}

// Invalid chunked encoding is answered 400 and the connection closed, a chunk size past the
// body's limit (past 64 bits too) 413; the next connection is served.
TEST(MalformedBodies, InvalidChunkedEncodingIsRefused) {
  ProcessUnderTest p;
  ASSERT_GT(p.Port(), 0);
  const std::string head =
      "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* what;
    std::string body;
    int status = 400;
  } cases[] = {
      {"size not hex", "ZZ\r\n{}\r\n0\r\n\r\n"},
      {"data longer than its size", "2\r\n{}}}\r\n0\r\n\r\n"},
      {"no line end after the size", "2 {}\r\n0\r\n\r\n"},
      {"size overflows", "FFFFFFFFFFFFFFFFFFFF\r\n{}\r\n0\r\n\r\n", 413},
      {"bad extension", "2;=\r\n{}\r\n0\r\n\r\n"},
  };
  for (const auto& [what, body, status] : cases) {
    RawConnection c(p.Port());
    ASSERT_TRUE(c.Send(head + body)) << what;
    std::optional<std::string> reply = c.ReadUntilClosed();
    ASSERT_TRUE(reply) << what << ": the connection stayed open";
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 " + std::to_string(status) + " "))
        << what << ": " << *reply;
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
    HttpReply r = client.PostRPC(R"({"token":")" + p.Token() + R"(","method":")" + c.name +
                                 R"(","params":[{}]})");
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

// A chunked body over the limit is refused with 413 at the chunk that would pass it, and
// it never takes much more memory than the limit.
TEST(LargeBodies, AChunkedBodyOverTheLimitIsRefusedAsItArrives) {
  ProcessUnderTest p;
  ASSERT_GT(p.Port(), 0);
  const uint64_t before = p.MemoryBytes();
  p.ResetPeakMemory();
  RawConnection c(p.Port());
  ASSERT_TRUE(
      c.Send("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
             "Transfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "100000\r\n" + std::string(kMiB, ' ') + "\r\n";  // 1 MiB of blanks
  std::string reply;
  uint64_t sent = 0;
  bool closed = false;
  while (sent < 200 * kMiB && reply.empty() && !closed) {
    if (!c.Send(chunk)) break;
    sent += kMiB;
    reply = c.ReadAvailable(closed);
  }
  ::shutdown(c.fd(), SHUT_WR);
  std::optional<std::string> rest = c.ReadUntilClosed();
  ASSERT_TRUE(rest);
  reply += *rest;
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply.substr(0, 100);
  EXPECT_LT(sent, 200 * kMiB);
  EXPECT_LT(p.PeakMemoryBytes() - before, 128 * kMiB * 3 / 2) << "the body was buffered by copying";

  p.Stop();
  std::vector<std::string> lines = p.LogLines();
  const std::string refused =
      "warning: http: refused a request body of more than 134217728 bytes after ";
  auto line = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.starts_with(refused); });
  ASSERT_NE(line, lines.end());
  EXPECT_LT(std::stoull(line->substr(refused.size())), 129 * kMiB) << *line;
}

// 8 MiB of small values in the arguments: the envelope is read without building them, so
// a wrong token is refused, and a method without parameters answered, with about the
// body's size in memory (a decoded document of it takes more than ten times that).
TEST(LargeBodies, ArgumentsAreNotDecodedBeforeTheTokenIsChecked) {
  ProcessUnderTest p;
  ASSERT_GT(p.Port(), 0);
  std::string values;
  values.reserve(8 * kMiB);
  while (values.size() < 8 * kMiB) values += "\"\",";
  values += "0";
  const struct {
    std::string token;
    int status;
    std::string reply;
  } cases[] = {
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 400, "{\n  \"Error\": \"Wrong token\"\n}"},
      {p.Token(), 200, kFortyTwo},
  };
  for (const auto& c : cases) {
    const std::string body = R"({"token":")" + c.token +
                             R"(","method":"BuildNumber","params":[{"Values":[)" + values + "]}]}";
    const uint64_t before = p.MemoryBytes();
    p.ResetPeakMemory();
    HttpClient client(p.Port());
    HttpReply r = client.PostRPC(body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_LT(p.PeakMemoryBytes() - before, 2 * body.size()) << c.status;
  }
}

using Clock = std::chrono::steady_clock;

long long MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A head that trickles in, an idle keep-alive connection, a connection that never sends,
// and a silent "/notify" socket are closed after their limits; a "/notify" socket that
// sent its first message is not.
TEST(TimeOuts, ConnectionsThatHoldATaskAreClosedAfterTheirLimits) {
  constexpr int kHeadMs = 1500, kIdleMs = 800, kFirstMessageMs = 800;
  ProcessOptions options;
  options.env = {{"QUORAPPGLUE_HEAD_TIMEOUT_MS", std::to_string(kHeadMs)},
                 {"QUORAPPGLUE_IDLE_TIMEOUT_MS", std::to_string(kIdleMs)},
                 {"QUORAPPGLUE_FIRST_MESSAGE_TIMEOUT_MS", std::to_string(kFirstMessageMs)}};
  ProcessUnderTest p(options);
  ASSERT_GT(p.Port(), 0);

  // A head sent one byte every 200 ms, each byte well within the idle limit.
  long long trickle_ms = -1;
  // Each limit's lower bound is timed from before its connection is made: the program
  // starts its timer once it has accepted the connection (or answered the upgrade), which
  // can be before this side has seen the connection or the 101.
  std::thread trickle([&] {
    const Clock::time_point first = Clock::now();
    RawConnection c(p.Port());
    const std::string head =
        "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\n\r\n";
    for (char byte : head) {
      if (!c.Send(std::string_view(&byte, 1)) || c.ClosedWithin(200)) {
        trickle_ms = MillisSince(first);
        return;
      }
    }
  });

  // One whole request, then nothing.
  const Clock::time_point idle_start = Clock::now();
  RawConnection idle(p.Port());
  ASSERT_TRUE(
      idle.Send("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(BuildNumberCall(p).size()) + "\r\n\r\n" + BuildNumberCall(p)));
  // Nothing at all.
  const Clock::time_point silent_start = Clock::now();
  RawConnection silent(p.Port());
  // "/notify" without, and with, its first message.
  const Clock::time_point quiet_start = Clock::now();
  WebsocketClient quiet_ws(p.Port());
  ASSERT_EQ(quiet_ws.Handshake(kFrontEndOrigin).status, 101);
  WebsocketClient talking_ws(p.Port());
  ASSERT_EQ(talking_ws.Handshake(kFrontEndOrigin).status, 101);
  talking_ws.WriteText(R"({"Token":")" + p.Token() + R"(","SessionID":1})");

  std::optional<std::string> reply = idle.ReadUntilClosed();
  ASSERT_TRUE(reply) << "an idle keep-alive connection stayed open";
  EXPECT_GE(MillisSince(idle_start), kIdleMs);
  EXPECT_NE(reply->find(kFortyTwo), std::string::npos) << *reply;  // answered, then closed

  ASSERT_TRUE(silent.ReadUntilClosed()) << "a connection that never sent stayed open";
  EXPECT_GE(MillisSince(silent_start), kIdleMs);

  EXPECT_FALSE(quiet_ws.Read());
  EXPECT_GE(MillisSince(quiet_start), kFirstMessageMs);

  trickle.join();
  EXPECT_GE(trickle_ms, kHeadMs) << "the trickling head was closed early, or never";

  // The first-message limit has passed for it too: it is still open.
  EXPECT_TRUE(talking_ws.Close());
  HttpClient client(p.Port());
  EXPECT_EQ(client.PostRPC(BuildNumberCall(p)).body, kFortyTwo);

  p.Stop();
  std::vector<std::string> lines = p.LogLines();
  EXPECT_EQ(
      CountLines(
          lines,
          "debug: http: closing a connection whose request head did not arrive within 1500 ms"),
      1);
  EXPECT_GE(CountLines(lines, "debug: http: closing a connection idle for 800 ms"), 2);
  EXPECT_EQ(CountLines(lines, "Failed to read websocket frame: no first message within 800 ms"), 1);
}

// Under an open-file limit of 1024, 2,000 idle connections neither end the process nor
// lock the front end out; each beyond the connection limit makes room by closing the
// connection idle longest (named in the log), so the newest are served, and connections
// are served again once the flood is gone.
TEST(Descriptors, TwoThousandIdleConnectionsUnderALimitOf1024) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 2200) GTEST_SKIP() << "this test needs 2200 descriptors of its own";
  rlimit raised{own.rlim_max, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  ProcessOptions options;
  options.max_files = 1024;
  ProcessUnderTest p(options);
  ASSERT_GT(p.Port(), 0);
  HttpClient front_end(p.Port());
  ASSERT_EQ(front_end.PostRPC(BuildNumberCall(p)).body, kFortyTwo);

  std::vector<RawConnection> flood;
  for (int i = 0; i < 2000; ++i) flood.emplace_back(p.Port());
  // Connections are taken in the order they came: once a later one has been dealt with,
  // so have all of the flood. It is served, in the room of an idle one.
  {
    RawConnection later(p.Port());
    ASSERT_TRUE(later.Send("GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    // Behind it the program takes 2,000 connections, each making room: a loaded machine
    // needs longer than the usual wait.
    std::optional<std::string> got = later.ReadUntilClosed(std::chrono::seconds(90));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with("HTTP/1.1 404 ")) << *got;
  }
  int refused = 0;
  for (RawConnection& c : flood) {
    bool closed = false;
    c.ReadAvailable(closed);
    refused += closed ? 1 : 0;
  }
  EXPECT_TRUE(p.Running());
  EXPECT_GE(refused, 2000 - 512) << "more connections served than half the open-file limit";
  EXPECT_LT(refused, 2000);
  // The oldest were closed, the newest are served.
  EXPECT_FALSE(std::any_of(flood.begin(), flood.begin() + 100, [](RawConnection& c) {
    bool closed = false;
    c.ReadAvailable(closed);
    return !closed;
  })) << "one of the first 100 is still open";
  // The front end's own kept-alive connection, idle longest, made room too: a new one.
  EXPECT_EQ(HttpClient(p.Port()).PostRPC(BuildNumberCall(p)).body, kFortyTwo);

  flood.clear();
  // The served ones end as the server notices; a new connection is then served.
  bool served = false;
  for (int attempt = 0; attempt < 2000 && !served; ++attempt) {
    try {
      HttpClient fresh(p.Port());
      served = fresh.PostRPC(BuildNumberCall(p)).body == kFortyTwo;
    } catch (const std::runtime_error&) {
      // refused: the server has not noticed the end of enough connections yet
    }
  }
  EXPECT_TRUE(served);

  int status = p.Stop();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> lines = p.LogLines();
  EXPECT_EQ(CountLines(lines, "warning: http: refused the connection from 127.0.0.1:"), 0)
      << "a connection was refused while idle ones held the slots";
  EXPECT_GE(CountLines(lines, "debug: http: closed the connection from 127.0.0.1:"), refused)
      << "each connection closed to make room is named";
  ::setrlimit(RLIMIT_NOFILE, &own);
}

}  // namespace
}  // namespace quor::processtest
