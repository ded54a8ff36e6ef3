// Scripted faults as the client sees them, the request log, and stopping a busy server.

#include "quorlib/util/idtext.h"
#include "testing/loopback/loopback_fixture.h"
#include "testing/loopback/test_account.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

namespace quor::loopback {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

const HeaderList kBuildHeader = {{"Build-Identifier", std::string(kBuildIdentifier)}};
constexpr const char* kStart = "action/start-new-session";

class FaultTest : public LoopbackServerTest {
 protected:
  // Sends the request most tests here script. Unscripted, it answers 200 with a 32-byte body.
  CurlReply Start(CurlClient& client) { return client.Send("GET", kStart, kBuildHeader); }
};

// Runs each outcome against a client of its own, comparing what the client saw with what the
// server logged. A second, unscripted request then shows that the outcome was used up and the
// server still serves.
TEST_F(FaultTest, EachScriptedOutcomeReachesTheClientAsScripted) {
  struct Case {
    const char* name;
    Fault fault;
    long client_timeout_ms;
    std::function<void(const CurlReply&)> check;
    // The status on the server's side, which can differ from the client's result: a truncated
    // reply is logged as 200 although the transfer fails.
    int logged_status;
  };
  const Case cases[] = {
      {"409 invalid session", Fault::Answer(409, {}, "invalid session"), 20000,
       [](const CurlReply& r) {
         EXPECT_EQ(r.status, 409);
         EXPECT_EQ(r.body, "invalid session");
       },
       409},
      {"503 with Retry-After", Fault::Answer(503, {{"Retry-After", "7"}}), 20000,
       [](const CurlReply& r) {
         EXPECT_EQ(r.status, 503);
         EXPECT_EQ(r.First("Retry-After"), "7");
       },
       503},
      {"a delay, then the real handler", Fault::Delay(std::chrono::milliseconds(20)), 20000,
       [](const CurlReply& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.body.size(), 32u);
       },
       200},
      {"drop before any byte", Fault::Drop(), 20000,
       [](const CurlReply& r) {
         EXPECT_FALSE(r.ok);
         // Status 0 means the client never got a reply head.
         EXPECT_EQ(r.status, 0);
         EXPECT_EQ(r.body, "");
       },
       0},
      {"the real reply cut short", Fault::Truncate(5), 20000,
       [](const CurlReply& r) {
         // The head arrives whole, hence the 200, but it announces more body bytes than the 5
         // sent, so the transfer counts as failed.
         EXPECT_FALSE(r.ok);
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.body.size(), 5u);
       },
       200},
      {"a scripted reply cut short", Fault::TruncateReply(Reply{200, {}, "0123456789"}, 4), 20000,
       [](const CurlReply& r) {
         EXPECT_FALSE(r.ok);
         EXPECT_EQ(r.body, "0123");
       },
       200},
      {"an empty reply cut short", Fault::TruncateReply(Reply{200, {}, ""}, 0), 20000,
       [](const CurlReply& r) { EXPECT_FALSE(r.ok); }, 200},
      {"a stall, against a client time-out", Fault::Stall(), 300,
       [](const CurlReply& r) {
         // The server never answers, so it is the client's 300 ms limit that ends this request.
         EXPECT_FALSE(r.ok);
         EXPECT_EQ(r.status, 0);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().AddFault("GET", kStart, c.fault);
    CurlOptions options = ClientOptions();
    options.timeout_ms = c.client_timeout_ms;
    CurlClient client(options);
    c.check(Start(client));
    // Must be read before the next Start, which adds a log entry of its own.
    const LoggedRequest last = server().Log().back();
    EXPECT_EQ(last.fault, c.fault.Name());
    EXPECT_EQ(last.status, c.logged_status);
    EXPECT_EQ(server().PendingFaults(), 0u);
    EXPECT_EQ(Start(client).status, 200) << "the next request is served normally";
  }
}

TEST_F(FaultTest, OutcomesAreTakenInOrderEachForItsNumberOfRequests) {
  server().AddFault("GET", kStart, Fault::Answer(503).Times(2));
  server().AddFault("GET", kStart, Fault::Answer(502));
  server().AddFault("GET", "action/ping", Fault::Answer(500));
  // Pending counts requests, not queue entries: 2 + 1 + 1 = 4.
  EXPECT_EQ(server().PendingFaults(), 4u);
  CurlClient client(ClientOptions());
  std::vector<int> got;
  // The first two requests use up the 503, the third takes the 502, and the fourth finds the queue
  // empty and reaches the real handler.
  for (int i = 0; i < 4; ++i) got.push_back(Start(client).status);
  EXPECT_THAT(got, ElementsAre(503, 503, 502, 200));
  EXPECT_EQ(server().PendingFaults(), 1u) << "ping's outcome waits for a ping";
  server().ClearFaults();
  EXPECT_EQ(server().PendingFaults(), 0u);
}

TEST_F(FaultTest, IdsInThePathShareTheirActionsQueue) {
  EXPECT_EQ(ActionKey("GET", "rendezvous/slot-1"), "GET rendezvous/*");
  EXPECT_EQ(ActionKey("GET", "files/aGludA==/aWQ=/Yw==/bQ=="), "GET files/*/*/*/*");
  EXPECT_EQ(ActionKey("POST", "action/account/send-message"), "POST action/account/send-message");
  // Faults are queued under the generalised path, so the request for "a" takes the outcome and "b"
  // is served normally.
  server().AddFault("GET", "rendezvous/*", Fault::Answer(404));
  CurlClient client(ClientOptions());
  EXPECT_EQ(client.Send("GET", "rendezvous/a").status, 404);
  EXPECT_EQ(client.Send("GET", "rendezvous/b").status, 200);
}

TEST_F(FaultTest, TheLogKeepsRequestsAsTheyArrived) {
  CurlClient client(ClientOptions());
  // The body is the raw token; the Session-Token header carries it in base64.
  const Bytes token = Start(client).body;
  const std::string b64 = util::Base64Std(token);
  // A delay still runs the real handler, so the log entry shows both a fault name and a real 200.
  server().AddFault("GET", "action/ping", Fault::Delay(std::chrono::milliseconds(1)));
  ASSERT_EQ(client
                .Send("GET", "action/ping?a=1&b=x+y%26",
                      {{"Session-Token", b64}, {"X-Dup", "1"}, {"X-Empty", ""}, {"X-Dup", "2"}})
                .status,
            200);
  const LoggedRequest e = server().Log().back();
  EXPECT_EQ(e.method, "GET");
  EXPECT_EQ(e.target, "/quor/api/1.0/action/ping?a=1&b=x+y%26");
  // The parsed query is decoded, "+" to a space and "%26" to "&", while the target above stays as
  // sent.
  EXPECT_THAT(e.query, ElementsAre(Pair("a", "1"), Pair("b", "x y&")));
  HeaderList ours;
  for (const auto& h : e.headers) {
    // The client library adds Host by itself; the remaining fields must match in order, with the
    // duplicate and the empty value kept.
    if (h.first != "Host") ours.push_back(h);
  }
  EXPECT_THAT(ours, ElementsAre(Pair("Session-Token", b64), Pair("X-Dup", "1"), Pair("X-Empty", ""),
                                Pair("X-Dup", "2")));
  EXPECT_TRUE(e.tls);
  EXPECT_EQ(e.fault, "delay");
  EXPECT_EQ(e.status, 200);
  EXPECT_TRUE(e.account.empty()) << "the session is not bound to a device";
  EXPECT_LE(e.received, e.answered);
  EXPECT_TRUE(e.violations.empty());
}

// The number of threads of this process.
size_t Threads() {
  // Linux lists one entry per thread in this directory; names starting with a dot are not threads.
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* d = ::readdir(dir)) n += d->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

// Stops a server with three requests open: a held poll, a stalled ping and a delayed session
// start. All three clients must return soon, and the thread count must fall back to its starting
// value.
TEST(LoopbackStopTest, StopEndsHeldPollsAndStallsAndLeavesNoThread) {
  // Counted before the server exists. The inner scope destroys server, clients and futures before
  // the count is taken again.
  const size_t before = Threads();
  {
    LoopbackOptions options;
    // Far longer than the 30 seconds allowed below, as are the client time-out and the delay, so
    // only Stop can end the requests in time.
    options.poll_hold = std::chrono::minutes(5);
    LoopbackServer server(options);
    auto port = server.Start();
    ASSERT_TRUE(port);
    CurlOptions http;
    http.port = *port;
    http.timeout_ms = 120000;
    StoreDirs dirs;
    auto alice = TestAccount::Create(server, http, "alice");
    ASSERT_TRUE(alice) << alice.error().Text();
    ASSERT_TRUE((*alice)->LogIn());

    // Queued after LogIn, so that no request of the login can take these outcomes.
    server.AddFault("GET", "action/ping", Fault::Stall());
    server.AddFault("GET", kStart, Fault::Delay(std::chrono::minutes(5)));
    // The async policy starts a thread at once; a deferred call would not send its request until
    // get().
    auto poll = std::async(std::launch::async, [&] { return (*alice)->Poll(); });
    auto stall = std::async(std::launch::async, [&] {
      CurlClient client(http);
      return client.Send("GET", "action/ping", (*alice)->SessionHeader());
    });
    auto delayed = std::async(std::launch::async, [&] {
      CurlClient client(http);
      return client.Send("GET", kStart, kBuildHeader);
    });
    // Stop must find all three requests inside the server, so the test first waits for the held
    // poll and then for both outcomes to be taken.
    ASSERT_TRUE(server.WaitForHeldPolls(1));
    while (server.PendingFaults() > 0) std::this_thread::yield();  // both taken

    server.Stop();
    for (auto* f : {&poll, &stall, &delayed}) {
      ASSERT_EQ(f->wait_for(std::chrono::seconds(30)), std::future_status::ready);
      CurlReply r = f->get();
      EXPECT_TRUE(!r.ok || r.body.empty()) << "nothing is delivered after Stop";
    }
    EXPECT_TRUE(server.Violations().empty());
  }
  EXPECT_EQ(Threads(), before);
}

}  // namespace
}  // namespace quor::loopback
