// The transporter against the loopback server: its queues, handlers, retries, pause and
// resume. Handler waits run on the manual clock.

#include "quorapp/quorapphttp/transport/transporter.h"

#include "quorapp/quorapperr/quorapperr.h"
#include "quorapp/quorapphttp/address.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/loopback/session_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace quor::transport {
namespace {

using loopback::Fault;
using namespace std::chrono_literals;

class TransporterTest : public loopback::SessionServerTest {
 protected:
  void TearDown() override {
    halt_.Close();
    transporter_.reset();
    SessionServerTest::TearDown();
  }
  Transporter& Start(AuthenticationFactory factory) {
    transporter_ = Transporter::New(halt_.Token(), clock_);
    if (factory) transporter_->SetAuthenticationFactory(std::move(factory));
    return *transporter_;
  }
  static std::string Ping(std::string_view n = "") {
    if (n.empty()) return quorapphttp::ComputeActionHTTPAddress("ping");
    return quorapphttp::ComputeActionHTTPAddressWithParams("ping", {{"n", {std::string(n)}}});
  }
  static TaskResult Wait(ReplyReceiver<TaskResult> r) {
    ReplyWait<TaskResult> got = r.Wait({}, std::chrono::steady_clock::now() + 30s);
    EXPECT_EQ(got.status, ReplyStatus::kReplied);
    if (!got.value) return Fail("no reply");
    return std::move(*got.value);
  }
  // Waits for the reply while it moves the clock to each wait a handler makes (a retry's
  // 3 s after a refused proof).
  TaskResult WaitMovingTheClock(ReplyReceiver<TaskResult> r) {
    for (const auto limit = std::chrono::steady_clock::now() + 30s;;) {
      ReplyWait<TaskResult> got = r.Wait({}, std::chrono::steady_clock::now() + 20ms);
      if (got.status == ReplyStatus::kReplied) return std::move(*got.value);
      if (got.status != ReplyStatus::kDeadline || std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "no reply";
        return Fail("no reply");
      }
      clock_->AdvanceToNextTimer();
    }
  }
  std::unique_ptr<Transporter> transporter_;
};

TEST_F(TransporterTest, ForegroundRoundTripAuthenticatesFirst) {
  Transporter& t = Start(Factory());
  TaskResult r = t.ForegroundTask({}, "GET", Ping(), std::nullopt);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_TRUE(t.Session().Authenticated());
}

TEST_F(TransporterTest, FirstTaskAfterTheFactoryAuthenticates) {
  Transporter& t = Start(nullptr);
  ASSERT_EQ(t.WaitForSession()->ReceiveOrWake({}, std::chrono::steady_clock::now() + 30s).woke,
            Woke::kClosed);
  EXPECT_FALSE(t.Session().Authenticated());
  t.SetAuthenticationFactory(Factory());
  TaskResult r = t.ForegroundTask({}, "GET", Ping(), std::nullopt);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(t.Session().Authenticated());
  EXPECT_EQ(Count("action/account/authenticate-device"), 1u);
}

TEST_F(TransporterTest, InvalidSessionOnceIsResetAndSentAgain) {
  Transporter& t = Start(Factory());
  ASSERT_TRUE(t.ForegroundTask({}, "GET", Ping(), std::nullopt));
  server().InvalidateAllSessions();
  TaskResult r = t.ForegroundTask({}, "GET", Ping(), std::nullopt);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(Count("action/start-new-session"), 2u);
  EXPECT_EQ(Count("action/ping"), 3u);

  // Any other 409 reaches the caller unchanged, its body still readable.
  server().AddFault("GET", "action/ping",
                    Fault::Answer(409, {{"Error-Message", "Duplicate"}}, "conflict"));
  r = t.ForegroundTask({}, "GET", Ping(), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 409);
  EXPECT_EQ(r->Headers["Error-Message"].at(0), "Duplicate");
  EXPECT_EQ(r->BodyAsString(), "conflict");
  EXPECT_EQ(Count("action/start-new-session"), 2u);
}

// A request sent in a session that another request has since renewed is refused as sent in
// an invalid session, and so is the device proof a handler sends for such a session: the new
// session stays, and the task goes on in it at once (no retry's wait).
TEST_F(TransporterTest, ARefusalFromAnEarlierSessionLeavesTheNewOne) {
  struct Row {
    const char* held;  // what the server holds of the earlier task until the renewal
    bool proof;        // the device proof of its handler, else the request itself
    size_t b_sent, b_refused;  // the earlier request: sent, and refused with 409
    size_t proofs_refused;     // device proofs refused with 409 (sent in a forgotten session)
  };
  for (const Row& row : {Row{"the request", false, 2, 1, 0}, Row{"its proof", true, 1, 0, 2}}) {
    SCOPED_TRACE(row.held);
    transporter_.reset();
    const size_t logged = server().Log().size();
    // The earlier task's handler authenticates the session itself when the factory comes
    // after the session (the session loop proves a session it opens with one).
    Transporter& t = Start(row.proof ? nullptr : Factory());
    ASSERT_TRUE(t.ForegroundTask({}, "GET", Ping(), std::nullopt));
    if (row.proof) {
      t.SetAuthenticationFactory(Factory());
      server().AddFault("POST", "action/account/authenticate-device", Fault::Hold().Times(1));
    } else {
      server().AddFault("GET", "action/ping", Fault::Hold().Times(1));
    }
    ReplyReceiver<TaskResult> earlier = t.BackgroundTaskAsync({}, "GET", Ping("b"), std::nullopt);
    ASSERT_TRUE(server().WaitForHeldRequests(1));
    server().InvalidateAllSessions();
    // Renewed by a foreground request; when its own proof is refused, after a retry's wait.
    TaskResult renewed = WaitMovingTheClock(t.ForegroundTaskAsync({}, "GET", Ping(), std::nullopt));
    ASSERT_TRUE(renewed) << renewed.error().Text();
    const size_t waits = clock_->Waits().size();
    server().ReleaseHeld();
    TaskResult r = WaitMovingTheClock(std::move(earlier));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->StatusCode, 200);
    std::vector<Clock::duration> after = clock_->Waits();
    EXPECT_EQ(std::count(after.begin() + waits, after.end(), Clock::duration(3s)), 0);
    // Its refusal came, and the new session stayed.
    size_t sessions = 0, sent = 0, refused = 0, proofs_refused = 0;
    const std::vector<loopback::LoggedRequest> log = server().Log();
    for (size_t i = logged; i < log.size(); ++i) {
      const loopback::LoggedRequest& q = log[i];
      sessions += q.target.starts_with("/quor/api/1.0/action/start-new-session");
      proofs_refused += q.target.starts_with("/quor/api/1.0/action/account/authenticate-device") &&
                        q.status == 409;
      if (q.query.empty() || q.query.at(0).second != "b") continue;
      ++sent;
      refused += q.status == 409;
    }
    EXPECT_EQ(sessions, 2u);
    EXPECT_EQ(sent, row.b_sent);
    EXPECT_EQ(refused, row.b_refused);
    EXPECT_EQ(proofs_refused, row.proofs_refused);
  }
}

TEST_F(TransporterTest, TransportErrorIsRetriedAfterThreeSeconds) {
  Transporter& t = Start(Factory());
  ASSERT_TRUE(t.ForegroundTask({}, "GET", Ping(), std::nullopt));
  size_t waits = clock_->Waits().size();
  // Twice: a client may send an idempotent request once more on a fresh connection.
  server().AddFault("GET", "action/ping", Fault::Drop().Times(2));
  ReplyReceiver<TaskResult> pending = t.ForegroundTaskAsync({}, "GET", Ping(), std::nullopt);
  // The client's seeing the dropped connection takes seconds of real time on a loaded
  // machine: the default patience.
  ASSERT_TRUE(clock_->AwaitWaits(waits + 1));
  EXPECT_EQ(clock_->Waits().back(), Clock::duration(3s));
  clock_->Advance(3s);
  TaskResult r = Wait(std::move(pending));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 200);
}

TEST_F(TransporterTest, DeauthorizedDeviceEndsTheHandlerUntilResumed) {
  Transporter& t = Start(nullptr);
  ASSERT_TRUE(t.ForegroundTask({}, "GET", Ping(), std::nullopt));  // ping needs no device
  t.SetAuthenticationFactory(Factory());
  server().AddFault("POST", "action/account/authenticate-device",
                    Fault::Answer(403, {{"Error-Message", "This device is deauthorized"}},
                                  "This device is deauthorized"));
  for (int i = 0; i < 2; ++i) {
    TaskResult r = t.ForegroundTask({}, "GET", Ping(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "This device is deauthorized");
  }
  EXPECT_EQ(Count("action/account/authenticate-device"), 1u);
  t.Pause();
  t.Resume();
  TaskResult r = t.ForegroundTask({}, "GET", Ping(), std::nullopt);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 200);
}

// Pause with a request in flight: the portable client cancels it; the native client lets
// it finish, and its caller gets the server's reply (a change the server made is not
// turned into an error). Either way the transporter pauses, and tasks put meanwhile are
// served after Resume.
TEST_F(TransporterTest, PauseWithARequestInFlightThenResumeServesAgain) {
  Transporter& t = Start(Factory());
  ASSERT_TRUE(t.BackgroundTask({}, "GET", Ping(), std::nullopt));
  for (quorapphttp::ClientKind kind :
       {quorapphttp::ClientKind::kPortable, quorapphttp::ClientKind::kNative}) {
    SCOPED_TRACE(quorapphttp::Name(kind));
    quorapphttp::UseClient(kind);
    const bool cancels = kind == quorapphttp::ClientKind::kPortable;
    server().AddFault("GET", "action/ping", Fault::Hold());
    ReplyReceiver<TaskResult> pending = t.BackgroundTaskAsync({}, "GET", Ping(), std::nullopt);
    ASSERT_TRUE(server().WaitForHeldRequests(1));
    ::quor::testing::LogCapture log(::quor::testing::CaptureSink::Form::kBody);
    std::thread pausing([&t] { t.Pause(); });
    // The pause signal is closed before the server answers; the portable client's answer
    // comes while the server still holds the request.
    EXPECT_TRUE(::quor::testing::Eventually(
        [&] { return log.sink().Count("debug: Pause: waiting...") == 1; }));
    if (!cancels) server().ReleaseHeld();
    TaskResult r = Wait(std::move(pending));
    if (cancels) server().ReleaseHeld();
    pausing.join();
    if (cancels) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find("request canceled"), std::string::npos) << r.error().Text();
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->StatusCode, 200);
    }
    t.Pause();  // paused already: logged, nothing else
    // Tasks put while paused wait for Resume.
    ReplyReceiver<TaskResult> queued = t.ForegroundTaskAsync({}, "GET", Ping(), std::nullopt);
    t.Resume();
    r = Wait(std::move(queued));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->StatusCode, 200);
  }
}

TEST_F(TransporterTest, ForegroundRunsInOrderBackgroundThreeAtOnce) {
  Transporter& t = Start(Factory());
  ASSERT_TRUE(t.ForegroundTask({}, "GET", Ping(), std::nullopt));
  server().ClearFaults();
  // Foreground first, each held a little, then four background tasks: three handlers take
  // the first three, which the server holds until all three have arrived (a handler may
  // first have to connect, which takes seconds on a loaded machine); the fourth waits for a
  // free handler.
  server().AddFault("GET", "action/ping", Fault::Delay(100ms).Times(3));
  std::vector<ReplyReceiver<TaskResult>> fg, bg;
  for (const char* n : {"1", "2", "3"})
    fg.push_back(t.ForegroundTaskAsync({}, "GET", Ping(n), std::nullopt));
  for (auto& r : fg) ASSERT_TRUE(Wait(std::move(r)));
  server().AddFault("GET", "action/ping", Fault::Hold().Times(4));
  for (const char* n : {"b1", "b2", "b3", "b4"})
    bg.push_back(t.BackgroundTaskAsync({}, "GET", Ping(n), std::nullopt));
  ASSERT_TRUE(server().WaitForHeldRequests(3));
  // While the first three are held, the fourth does not reach the server: a fourth handler
  // would have sent it by now.
  EXPECT_FALSE(server().WaitForHeldRequests(4, 300ms));
  server().ReleaseHeld();
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(Wait(std::move(bg[i]))) << i;
  // A handler is free: the fourth arrives.
  ASSERT_TRUE(server().WaitForHeldRequests(1));
  server().ReleaseHeld();
  ASSERT_TRUE(Wait(std::move(bg[3])));
  std::vector<loopback::LoggedRequest> fgs, bgs;
  for (const loopback::LoggedRequest& r : server().Log()) {
    if (r.query.empty()) continue;
    (r.query.at(0).second.starts_with("b") ? bgs : fgs).push_back(r);
  }
  ASSERT_EQ(fgs.size(), 3u);
  ASSERT_EQ(bgs.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(fgs[i].query.at(0).second, std::to_string(i + 1));
  for (size_t i = 1; i < 3; ++i) EXPECT_GE(fgs[i].received, fgs[i - 1].answered);  // one at a time
  // The fourth background request was received only once one of the first three had been
  // answered.
  std::sort(bgs.begin(), bgs.end(),
            [](const auto& a, const auto& b) { return a.received < b.received; });
  EXPECT_EQ(bgs[3].query.at(0).second, "b4");
  quortime::Time first_answer = bgs[0].answered;
  for (size_t i = 0; i < 3; ++i) first_answer = std::min(first_answer, bgs[i].answered);
  EXPECT_GE(bgs[3].received, first_answer);
}

TEST_F(TransporterTest, SessionTokenAndShutdown) {
  Transporter& t = Start(Factory());
  ASSERT_TRUE(t.ForegroundTask({}, "GET", Ping(), std::nullopt));
  auto before = t.GetSessionToken();
  ASSERT_TRUE(before);
  auto bad = t.SetSessionToken("not base64!");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("base64.StdEncoding.Decode failed: "));
  EXPECT_TRUE(t.GetSessionToken()->Equals(before->view()));
  t.Shutdown();
  EXPECT_EQ(t.Session().Status(), SessionStatus::kNone);
  EXPECT_EQ(server().Log().back().target, "/quor/api/1.0/action/end-session");
}

TEST_F(TransporterTest, StoppedSessionAnswersEveryTask) {
  server().AddFault("GET", "action/start-new-session",
                    Fault::Answer(403, {{"Error-Message", "Must Upgrade"}}, "Must Upgrade"));
  Transporter& t = Start(Factory());
  std::vector<ReplyReceiver<TaskResult>> all;
  for (int i = 0; i < 3; ++i) all.push_back(t.ForegroundTaskAsync({}, "GET", Ping(), std::nullopt));
  for (int i = 0; i < 3; ++i) all.push_back(t.BackgroundTaskAsync({}, "GET", Ping(), std::nullopt));
  for (auto& r : all) {
    TaskResult got = Wait(std::move(r));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(quorapperr::MustUpgradeError));
  }
  EXPECT_EQ(Count("action/start-new-session"), 1u);
}

}  // namespace
}  // namespace quor::transport
