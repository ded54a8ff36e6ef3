// The real quorappglue binary against a hostile local process: connections held idle to
// lock the front end out, large bodies without the token, framing that would hide a
// request in a body, and arguments shaped to multiply memory when decoded.
//
// Memory is the child's peak resident size (VmHWM); the tests that bound it run the child
// with MemoryEnv.

#include "quorappglue/process_under_test.h"
#include "testing/http_test_client.h"
#include "testing/raw_connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quor::processtest {
namespace {

using testclient::HttpClient;
using testclient::HttpReply;
using testclient::RawConnection;

using Clock = std::chrono::steady_clock;

// Connection slots held by connections that make no progress: a new connection is served
// at once, and room is made by the connection that has gone longest without progress,
// whether it waits for a request or is in the middle of one. A call that has shown the token
// and is running ("WaitForNotification" on a session) is never closed for it, nor is a
// connection whose last call showed it, until it sends one that does not.
TEST(HeldConnections, IdleConnectionsMakeRoomForTheFrontEnd) {
  constexpr int kSlots = 5;
  ProcessOptions options;
  options.env = {{"QUORAPPGLUE_MAX_CONNECTIONS", std::to_string(kSlots)}};
  ProcessUnderTest p(options);
  ASSERT_GT(p.Port(), 0);
  // On a failure, a call's exception included, the server's log: which connections it
  // closed for room, and why.
  struct LogOnFailure {
    const ProcessUnderTest& p;
    ~LogOnFailure() {
      if (!::testing::Test::HasFailure() && std::uncaught_exceptions() == 0) return;
      for (const std::string& l : p.LogLines()) std::printf("log: %s\n", l.c_str());
    }
  } log_on_failure{p};

  // A session, made on the connection that then waits for a notification of it: once the
  // slots are filled, no connection that the test is done with may still hold one.
  char dir_template[] = "/tmp/quorappglue_held_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  RawConnection waiting(p.Port());
  std::string calls;
  for (const std::string& call :
       {RpcBody(p, "Config",
                R"({"QuorLocalDatabaseDir":")" + dir +
                    R"(","QuorServHost":"127.0.0.1","QuorServPort":"9"})"),
        RpcBody(p, "NewSession", "{}"), RpcBody(p, "WaitForNotification", R"({"SessionID":1})")}) {
    calls += PostHead(call.size()) + call;
  }
  ASSERT_TRUE(waiting.Send(calls));
  const std::string session =
      "{\n  \"error\": \"\",\n  \"result\": {\n    \"SessionID\": 1\n  }\n}";
  std::string replies;
  bool closed = false;
  for (const Clock::time_point give_up = Clock::now() + std::chrono::seconds(20);
       replies.find(session) == std::string::npos && !closed && Clock::now() < give_up;) {
    pollfd readable{waiting.fd(), POLLIN, 0};
    ::poll(&readable, 1, 100);
    replies += waiting.ReadAvailable(closed);
  }
  EXPECT_NE(replies.find("{\n  \"error\": \"\",\n  \"result\": null\n}"), std::string::npos)
      << replies;
  ASSERT_NE(replies.find(session), std::string::npos) << replies;
  // The call waits, having shown the token: until then it is a connection like any other.
  for (const Clock::time_point give_up = Clock::now() + std::chrono::seconds(20);;) {
    const std::vector<std::string> lines = p.LogLines();
    if (std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
          return l.find("METHOD: WaitForNotification") != std::string::npos;
        })) {
      break;
    }
    ASSERT_LT(Clock::now(), give_up) << "WaitForNotification did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Connections that never send, taken in the order they came; then a request head half
  // sent, whose last progress comes after theirs.
  std::vector<RawConnection> still;
  for (int i = 0; i < kSlots - 2; ++i) still.emplace_back(p.Port());
  still.emplace_back(p.Port());
  ASSERT_TRUE(still.back().Send("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n"));

  // Each new connection is served; the still ones are closed, the one still longest first
  // (the half head's last progress is when the server read it, which may come later than the
  // first new calls: when it is closed depends on that). The new ones stay open, idle after
  // their call.
  std::vector<HttpClient> served;
  served.reserve(still.size());
  for (size_t i = 0; i + 1 < still.size(); ++i) {
    const Clock::time_point start = Clock::now();
    HttpClient& front_end = served.emplace_back(p.Port());
    HttpReply r = front_end.PostRPC(RpcBody(p, "BuildNumber", "{}"));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(r.body, kFortyTwo) << "new connection " << i;
    EXPECT_LT(took.count(), 5000) << "new connection " << i;
    EXPECT_TRUE(still[i].ClosedWithin(5000)) << "still connection " << i << " is open";
    if (i + 2 < still.size()) {
      EXPECT_FALSE(still[i + 1].ClosedWithin(0)) << "still connection " << i + 1 << " closed early";
    }
  }
  // The last still connection makes room for the next. Then every slot holds a connection
  // whose last call showed the token: each is kept, and a connection without it finds no
  // room. Once one of them sends a request without the token, it may make room again.
  HttpClient front_end(p.Port());
  EXPECT_EQ(front_end.PostRPC(RpcBody(p, "BuildNumber", "{}")).body, kFortyTwo);
  EXPECT_TRUE(still.back().ClosedWithin(5000)) << "the last still connection is open";
  {
    RawConnection refused(p.Port());
    EXPECT_TRUE(refused.ClosedWithin(5000)) << "a connection without the token found room";
  }
  EXPECT_EQ(served[0].Send("OPTIONS", "/rpc").status, 200);
  HttpClient other(p.Port());
  EXPECT_EQ(other.PostRPC(RpcBody(p, "BuildNumber", "{}")).body, kFortyTwo);
  // The kept ones go on over their own connections.
  for (size_t i = 1; i < served.size(); ++i) {
    EXPECT_EQ(served[i].PostRPC(RpcBody(p, "BuildNumber", "{}")).body, kFortyTwo);
  }
  EXPECT_EQ(front_end.PostRPC(RpcBody(p, "BuildNumber", "{}")).body, kFortyTwo);

  {
    bool ended = false;
    const std::string more = waiting.ReadAvailable(ended);
    EXPECT_TRUE(more.empty()) << "the waiting call was answered: " << more;
  }
  // The waiting call was never closed.
  EXPECT_FALSE(waiting.ClosedWithin(0));

  p.Stop();
  std::vector<std::string> lines = p.LogLines();
  EXPECT_GE(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("which made no progress for the longest") !=
                                   std::string::npos;
                          }),
            kSlots - 2);
  std::filesystem::remove_all(dir);
}

// Sixteen 120 MiB bodies at once with a wrong token: the bodies being read share one
// budget, taken as their bytes arrive; a body whose next part does not fit closes the one
// that has gone longest without progress, or is refused with 503 when there is none. The
// process stays under 512 MiB, and the front end is served afterwards.
TEST(LargeBodies, BodiesBeingReadShareOneBudget) {
  ProcessOptions options;
  options.env = MemoryEnv();
  ProcessUnderTest p(options);
  ASSERT_GT(p.Port(), 0);
  p.ResetPeakMemory();

  constexpr int kSenders = 16;
  constexpr uint64_t kBody = 120 * kMiB;
  const std::string prefix =
      R"({"token":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","method":"BuildNumber","params":[{"T":")";
  const std::string suffix = "\"}]}";
  const std::string chunk(kMiB, 'A');
  std::vector<std::string> replies(kSenders);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      RawConnection c(p.Port());
      if (!c.Send(PostHead(kBody) + prefix)) return;
      // A refusal is read as it comes: the server stops reading soon after it.
      std::string reply;
      bool closed = false;
      uint64_t left = kBody - prefix.size() - suffix.size();
      while (left > 0 && reply.empty() && !closed) {
        const uint64_t n = std::min<uint64_t>(left, chunk.size());
        if (!c.Send(std::string_view(chunk).substr(0, n))) break;
        left -= n;
        reply = c.ReadAvailable(closed);
      }
      if (left == 0 && reply.empty() && !closed) c.Send(suffix);
      ::shutdown(c.fd(), SHUT_WR);
      replies[i] = reply + c.ReadUntilClosed(std::chrono::seconds(120)).value_or("");
    });
  }
  for (std::thread& t : senders) t.join();

  int wrong_token = 0, refused = 0;
  for (const std::string& r : replies) {
    if (r.starts_with("HTTP/1.1 400 ") && r.find("Wrong token") != std::string::npos) {
      ++wrong_token;
    } else if (r.starts_with("HTTP/1.1 503 ") || r.empty()) {
      ++refused;  // refused, or closed to make room
    } else {
      ADD_FAILURE() << "unexpected reply: " << r.substr(0, 200);
    }
  }
  EXPECT_GE(wrong_token, 1);
  EXPECT_GE(refused, 1);
  if (::testing::Test::HasFailure()) {
    for (const std::string& l : p.LogLines()) {
      if (l.find("http:") != std::string::npos) std::printf("  log: %s\n", l.c_str());
    }
  }
  const uint64_t peak = p.PeakMemoryBytes();
  EXPECT_LT(peak, 512 * kMiB) << "peak resident memory " << peak / kMiB << " MiB";
  std::printf(
      "16 x 120 MiB bodies with a wrong token: peak %llu MiB, %d refused or closed for room\n",
              static_cast<unsigned long long>(peak / kMiB), refused);

  HttpClient front_end(p.Port());
  EXPECT_EQ(front_end.PostRPC(RpcBody(p, "BuildNumber", "{}")).body, kFortyTwo);
}

// Framings that would make a body the next request: any transfer coding but "chunked"
// alone is refused with 501 and the connection closed, so the embedded call never runs.
TEST(MalformedBodies, TransferCodingsOtherThanChunkedAreRefused) {
  ProcessUnderTest p;
  ASSERT_GT(p.Port(), 0);
  const std::string embedded = RpcBody(p, "BuildNumber", "{}");
  const std::string hidden =
      "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
      std::to_string(embedded.size()) + "\r\n\r\n" + embedded;
  auto chunked = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n0\r\n\r\n";
  };
  const struct {
    const char* what;
    std::string fields;  // the framing fields of the head
    std::string body;
    int status;  // 501 stands for 501 or 400: refused
  } cases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", hidden, 501},
      {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", hidden, 501},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked(hidden), 501},
      {"chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       chunked(hidden), 501},
      {"identity", "Transfer-Encoding: identity\r\n", hidden, 501},
      {"gzip with a length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", hidden, 501},
      {"empty coding", "Transfer-Encoding: \r\n", hidden, 501},
      {"chunked", "Transfer-Encoding: chunked\r\n", chunked(embedded), 200},
      {"Chunked in other case", "Transfer-Encoding: Chunked\r\n", chunked(embedded), 200},
      {"a length", "Content-Length: " + std::to_string(embedded.size()) + "\r\n", embedded, 200},
  };
  for (const auto& c : cases) {
    RawConnection conn(p.Port());
    ASSERT_TRUE(
        conn.Send("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                  "application/json\r\nConnection: close\r\n" +
                  c.fields + "\r\n" + c.body))
        << c.what;
    ::shutdown(conn.fd(), SHUT_WR);
    std::optional<std::string> reply = conn.ReadUntilClosed();
    ASSERT_TRUE(reply) << c.what << ": the connection stayed open";
    const bool as_expected = reply->starts_with("HTTP/1.1 " + std::to_string(c.status) + " ") ||
                             (c.status == 501 && reply->starts_with("HTTP/1.1 400 Bad Request"));
    EXPECT_TRUE(as_expected) << c.what << ": " << reply->substr(0, 200);
    const size_t answers = reply->find(kFortyTwo) == std::string::npos ? 0 : 1;
    EXPECT_EQ(answers, c.status == 200 ? 1u : 0u) << c.what << ": " << *reply;
    EXPECT_EQ(reply->find("HTTP/1.1", 1), std::string::npos) << c.what << ": two replies";
  }
  HttpClient client(p.Port());
  EXPECT_EQ(client.PostRPC(embedded).body, kFortyTwo);
}

// Calls with the token whose arguments are shaped to multiply memory when decoded: each
// costs at most three times its body at its peak, and each is answered with its own error
// (or its result).
TEST(LargeBodies, DecodingTakesAtMostThreeTimesTheBody) {
  ProcessOptions options;
  options.env = MemoryEnv();
  ProcessUnderTest p(options);
  ASSERT_GT(p.Port(), 0);
  constexpr uint64_t kBody = 32 * kMiB;
  const struct {
    const char* what;
    std::string method;
    std::string params_start;  // the parameter object up to the filler
    std::string filler;        // repeated to fill the body
    std::string params_end;
    std::string error;  // a part of the reply's error
  } cases[] = {
      {"small values in a member that is no field", "Config", R"({"Other":[)", "1,", "1]}",
       "Arguments too large"},
      {"small values in a text field", "Config", R"({"QuorServHost":[)", "1,", "1]}",
       "Arguments too large"},
      {"empty texts in a list field", "MarkMessagesDeleted", R"({"SessionID":1,"Messages":[)",
       "\"\",", "\"\"]}", "Arguments too large"},
      {"small values in a map of any values", "SendMessage", R"({"SessionID":1,"OtherData":{"a":[)",
       "[],", "[]]}}", "Arguments too large"},
      // Numbers that take less than their text decoded, each a failure of its own.
      {"wrong values in a list field", "MarkMessagesDeleted", R"({"SessionID":1,"Messages":[)",
       "1" + std::string(50, '0') + ",", "1]}", "* ... and "},
      {"a long text", "Config", R"({"QuorReleaseChannel":")", "A", "\"}",
       "no QuorLocalDatabaseDir specified"},
      {"attachment bytes", "NewAttachmentBytes", R"({"SessionID":1,"Bytes":")", "AAAA", "\"}",
       "Unknown session"},
  };
  for (const auto& c : cases) {
    const std::string start = R"({"token":")" + p.Token() + R"(","method":")" + c.method +
                              R"(","params":[)" + c.params_start;
    const std::string end = c.params_end + "]}";
    std::string chunk;
    while (chunk.size() < kMiB) chunk += c.filler;
    const uint64_t fill = (kBody - start.size() - end.size()) / c.filler.size() * c.filler.size();
    const uint64_t body = start.size() + fill + end.size();

    const uint64_t before = p.MemoryBytes();
    p.ResetPeakMemory();
    RawConnection conn(p.Port());
    ASSERT_TRUE(conn.Send(PostHead(body, "Connection: close\r\n") + start)) << c.what;
    for (uint64_t sent = 0; sent < fill;) {
      const uint64_t n = std::min<uint64_t>(chunk.size(), fill - sent);
      ASSERT_TRUE(conn.Send(std::string_view(chunk).substr(0, n))) << c.what;
      sent += n;
    }
    ASSERT_TRUE(conn.Send(end)) << c.what;
    std::optional<std::string> reply = conn.ReadUntilClosed(std::chrono::seconds(120));
    ASSERT_TRUE(reply) << c.what;
    const uint64_t peak = p.PeakMemoryBytes();
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 ")) << c.what << ": " << reply->substr(0, 300);
    EXPECT_NE(reply->find(c.error), std::string::npos) << c.what << ": " << reply->substr(0, 400);
    EXPECT_LT(reply->size(), 64 * 1024u) << c.what;
    const double ratio = static_cast<double>(peak - std::min(peak, before)) / body;
    EXPECT_LE(ratio, 3.0) << c.what;
    std::printf("%s (%s): peak %.2f x the body\n", c.what, c.method.c_str(), ratio);
  }
  HttpClient client(p.Port());
  EXPECT_EQ(client.PostRPC(RpcBody(p, "BuildNumber", "{}")).body, kFortyTwo);
}

}  // namespace
}  // namespace quor::processtest
