// The session manager against the loopback server, its waits on a manual clock.

#include "quorapp/quorapphttp/transport/session_manager.h"

#include "quorapp/quorapperr/quorapperr.h"
#include "testing/loopback/session_fixture.h"
#include "testing/process_threads.h"

#include <gtest/gtest.h>

namespace quor::transport {
namespace {

using loopback::Fault;
using namespace std::chrono_literals;

const auto* const kPins = ::testing::AddGlobalTestEnvironment(
    new quorapphttp::TestPinsEnvironment({{"localhost", loopback::Leaf::kLocalhost}}));

std::vector<Clock::duration> Seconds(std::initializer_list<int> s) {
  std::vector<Clock::duration> out;
  for (int v : s) out.push_back(std::chrono::seconds(v));
  return out;
}

class SessionManagerTest : public loopback::SessionServerTest {
 protected:
  void TearDown() override {
    halt_.Close();
    manager_.reset();
    SessionServerTest::TearDown();
  }
  SessionManager& Start(AuthenticationFactory factory = nullptr) {
    // The factory goes in before the loop starts: installed afterwards, a loop that ran
    // first would open the session unauthenticated.
    manager_ = SessionManager::New(halt_.Token(), clock_, std::move(factory));
    return *manager_;
  }
  // Waits for the outcome of the current loop: nullopt when the session became active,
  // else the error handed to the waiters.
  std::optional<Error> Outcome() {
    Received<Error> got =
        manager_->WaitForSession()->ReceiveOrWake({}, std::chrono::steady_clock::now() + 30s);
    EXPECT_NE(got.woke, Woke::kDeadline);
    if (got.woke == Woke::kValue) return *got.value;
    return std::nullopt;
  }
  // Lets the loop pass through `n` more waits after the `done` it has made so far.
  void Pass(size_t done, size_t n) {
    for (size_t i = 1; i <= n; ++i) {
      ASSERT_TRUE(clock_->AwaitWaits(done + i));
      clock_->AdvanceToNextTimer();
    }
  }
  std::unique_ptr<SessionManager> manager_;
};

TEST_F(SessionManagerTest, OpensAndAuthenticatesWithTheAccountsProof) {
  SessionManager& m = Start(Factory());
  EXPECT_EQ(Outcome(), std::nullopt);
  EXPECT_EQ(m.Status(), SessionStatus::kActive);
  EXPECT_TRUE(m.Authenticated());
  EXPECT_TRUE(m.GetSessionToken());
  EXPECT_EQ(Count("action/account/authenticate-device"), 1u);
  // A wait queue obtained while active is already closed.
  EXPECT_TRUE(m.WaitForSession()->drained());
  EXPECT_EQ(clock_->Waits(), Seconds({0}));
}

TEST_F(SessionManagerTest, WithoutFactoryActiveAndUnauthenticatedUntilOneIsInstalled) {
  SessionManager& m = Start();
  EXPECT_EQ(Outcome(), std::nullopt);
  EXPECT_FALSE(m.Authenticated());
  EXPECT_EQ(Count("action/account/authenticate-device"), 0u);
  ASSERT_TRUE(m.Authenticate({}, {}));  // no factory: nothing to do
  m.SetAuthenticationFactory(Factory());
  auto auth = m.Authenticate({}, {});
  ASSERT_TRUE(auth) << auth.error().Text();
  EXPECT_TRUE(m.Authenticated());
  ASSERT_TRUE(m.Authenticate({}, {}));  // already authenticated: no second request
  EXPECT_EQ(Count("action/account/authenticate-device"), 1u);
}

TEST_F(SessionManagerTest, RefusedStartsAreRetriedWithGrowingWaits) {
  server().AddFault("GET", "action/start-new-session", Fault::Answer(500).Times(4));
  Start(Factory());
  Pass(0, 5);
  EXPECT_EQ(Outcome(), std::nullopt);
  // Attempts at 0, 10, 30, 60 and 100 s.
  EXPECT_EQ(clock_->Waits(), Seconds({0, 10, 20, 30, 40}));
  EXPECT_EQ(Count("action/start-new-session"), 5u);
}

TEST_F(SessionManagerTest, RefusalsThatStopTheSessionForGood) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string message;
    bool damaged_factory;
    const char* expect;
  };
  const Case cases[] = {
      {"upgrade at start", "GET", "action/start-new-session", "Must Upgrade", false,
       "Must Upgrade"},
      {"upgrade at authentication", "POST", "action/account/authenticate-device",
       "Client Must Upgrade", false, "Must Upgrade"},
      {"deauthorized", "POST", "action/account/authenticate-device", "This device is deauthorized",
       false, "This device is deauthorized"},
      {"damaged factory", "", "", "", true, "signkeypair.Import failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().ClearFaults();
    if (*c.method)
      server().AddFault(c.method, c.path,
                        Fault::Answer(403, {{"Error-Message", c.message}}, c.message));
    size_t before = clock_->Waits().size();
    size_t starts = Count("action/start-new-session");
    SessionManager& m = Start(Factory(c.damaged_factory));
    std::optional<Error> err = Outcome();
    ASSERT_TRUE(err);
    EXPECT_NE(err->Text().find(c.expect), std::string::npos) << err->Text();
    if (std::string_view(c.path) == "action/start-new-session") {
      EXPECT_TRUE(err->Is(quorapperr::MustUpgradeError));
    }
    EXPECT_EQ(m.Status(), SessionStatus::kNone);
    ASSERT_TRUE(m.StoppedFor());
    // No further attempt: the loop never waits again, and a later waiter hears the error.
    manager_.reset();
    EXPECT_EQ(clock_->Waits().size(), before + 1);
    EXPECT_EQ(Count("action/start-new-session"), starts + 1);
  }
}

TEST_F(SessionManagerTest, LockIsToldToWaitersAndRetriedAfterTheUsualWait) {
  server().AddFault(
      "POST", "action/account/authenticate-device",
      Fault::Answer(403, {{"Error-Message", "Account Lock"}}, "Account Lock").Times(2));
  SessionManager& m = Start(Factory());
  ASSERT_TRUE(clock_->AwaitWaits(2));
  auto [active, err] = m.HaveSession();
  EXPECT_FALSE(active);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "Account Lock");
  EXPECT_EQ(m.Status(), SessionStatus::kNone);
  EXPECT_FALSE(m.StoppedFor());
  // The loop waits before it asks again, as after any refusal: nothing more is sent until
  // the clock moves.
  EXPECT_EQ(clock_->Waits(), Seconds({0, 10}));
  EXPECT_EQ(Count("action/start-new-session"), 1u);
  SessionWaitChan waiter = m.WaitForSession();
  clock_->AdvanceToNextTimer();
  Received<Error> got = waiter->ReceiveOrWake({}, std::chrono::steady_clock::now() + 30s);
  ASSERT_EQ(got.woke, Woke::kValue);
  EXPECT_EQ(got.value->Text(), "Account Lock");
  Pass(2, 1);
  EXPECT_EQ(Outcome(), std::nullopt);
  EXPECT_EQ(clock_->Waits(), Seconds({0, 10, 20}));
  EXPECT_TRUE(m.Authenticated());
}

TEST_F(SessionManagerTest, HaveSessionHandsTheStoppingErrorOnce) {
  server().AddFault("GET", "action/start-new-session",
                    Fault::Answer(403, {{"Error-Message", "Must Upgrade"}}, "Must Upgrade"));
  SessionManager& m = Start();
  ASSERT_TRUE(Outcome());
  auto [active, err] = m.HaveSession();
  EXPECT_FALSE(active);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(quorapperr::MustUpgradeError));
  EXPECT_FALSE(m.HaveSession().second);
}

TEST_F(SessionManagerTest, ResetStartsANewSessionOnlyWhenActive) {
  SessionManager& m = Start(Factory());
  ASSERT_EQ(Outcome(), std::nullopt);
  auto first = m.GetSessionToken();
  ASSERT_TRUE(m.ResetSession());
  EXPECT_EQ(m.Status(), SessionStatus::kActive);
  EXPECT_TRUE(m.Authenticated());
  EXPECT_FALSE(m.GetSessionToken()->Equals(first->view()));
  EXPECT_EQ(Count("action/start-new-session"), 2u);
  // Reset of an inactive session starts nothing.
  m.EndSession();
  ASSERT_EQ(m.Status(), SessionStatus::kNone);
  ASSERT_TRUE(m.ResetSession());
  EXPECT_EQ(Count("action/start-new-session"), 2u);
}

// A server that forgets the session again and again: each reset starts a loop, and the
// loops that have ended are joined, so neither threads nor their stacks pile up.
TEST_F(SessionManagerTest, ResetsLeaveNoThreadBehind) {
  SessionManager& m = Start();
  ASSERT_EQ(Outcome(), std::nullopt);
  ASSERT_TRUE(m.ResetSession());
  const size_t threads = testing::LiveThreads();
  const size_t mapped = testing::MappedKb();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(m.ResetSession()) << i;
  EXPECT_EQ(Count("action/start-new-session"), 1002u);
  EXPECT_LE(testing::LiveThreads(), threads + 1);
  // A thousand stacks kept would map gigabytes.
  EXPECT_LT(testing::MappedKb(), mapped + 512 * 1024) << "from " << mapped << " kB";
}

TEST_F(SessionManagerTest, EndSessionPostsTheRawToken) {
  SessionManager& m = Start(Factory());
  ASSERT_EQ(Outcome(), std::nullopt);
  Bytes token(m.GetSessionToken()->view());
  server().AddFault("POST", "action/end-session", Fault::Answer(500));
  m.EndSession();
  EXPECT_EQ(m.Status(), SessionStatus::kEnding);
  EXPECT_FALSE(m.GetSessionToken());
  m.EndSession();  // inactive: logged only

  manager_.reset();
  SessionManager& n = Start(Factory());
  ASSERT_EQ(Outcome(), std::nullopt);
  token = Bytes(n.GetSessionToken()->view());
  n.EndSession();
  EXPECT_EQ(n.Status(), SessionStatus::kNone);
  EXPECT_FALSE(n.Authenticated());
  const loopback::LoggedRequest last = server().Log().back();
  EXPECT_EQ(last.target, "/quor/api/1.0/action/end-session");
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.body, token);
}

}  // namespace
}  // namespace quor::transport
