// The whole dispatcher: start-up, notifications, and halt with work in every state.

#include "quorapp/dispatch/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorapp/quorapperr/quorapperr.h"
#include "quorlib/chan/clock.h"
#include "quorlib/chan/signal.h"
#include "quorlib/quorlog/log.h"
#include "testing/dispatch/fake_requests.h"
#include "testing/log_capture.h"

namespace quor::dispatch {
namespace {

using quor::testing::CaptureSink;
using quor::testing::LogCapture;
using quor::testing::dispatch::AwaitLogLine;
using quor::testing::dispatch::FakeLocal;
using quor::testing::dispatch::FakeRemote;
using quor::testing::dispatch::Journal;
using quor::testing::dispatch::Outcome;
using quor::testing::dispatch::Probe;
using quor::testing::dispatch::RecordingSequencer;

// Runs a real dispatcher on fake requests. The journal records what the requests do, capture_
// holds the log lines, and the manual clock keeps retry waits under the test's control. Only
// Sequencer is set in the shared context, so a request used here must not touch the backend or the
// transporter.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto internal = std::make_shared<DispatcherInternal>();
    internal->Sequencer = std::make_shared<RecordingSequencer>(journal_);
    internal_ = internal;
  }
  void Start() { dispatcher_ = StartDispatcher(halt_.Token(), internal_, clock_); }
  // The halt test has already closed halt_ and dropped the dispatcher when this runs, so both
  // steps must bear being repeated.
  void TearDown() override {
    halt_.Close();
    dispatcher_.reset();
  }
  Probe PutLocal(const std::string& name, std::function<void()> during = {}) {
    auto [r, probe] = FakeLocal::Make(name, journal_, std::move(during));
    dispatcher_->localRequestPool().Put(std::move(r));
    // The move is needed: a structured binding is not moved implicitly on return.
    return std::move(probe);
  }
  Probe PutRemote(const std::string& name, FakeRemote::Script script = {}) {
    auto [r, probe] = FakeRemote::Make(name, journal_, std::move(script));
    dispatcher_->remoteRequestManager().Put(std::move(r));
    return std::move(probe);
  }
  // The lines of the log that are one of `wanted`, in log order.
  std::vector<std::string> LinesAmong(const std::vector<std::string>& wanted) {
    std::vector<std::string> out;
    for (const auto& l : capture_.Lines()) {
      // Repeated lines are kept, so a comparison with an exact list also catches a step that
      // happened twice.
      if (std::find(wanted.begin(), wanted.end(), l) != wanted.end()) out.push_back(l);
    }
    return out;
  }

  LogCapture capture_{CaptureSink::Form::kBody};
  Journal journal_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Signal halt_;
  std::shared_ptr<const DispatcherInternal> internal_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// The pool is created first but started last, after both managers; a missing, repeated or
// reordered step fails the comparison.
TEST_F(DispatcherTest, StartsTheThreeComponentsInOrder) {
  Start();
  const std::vector<std::string> steps{
      "debug: StartDispatcher: starts",
      "debug: startRemoteRequestManager: starting RemoteRequestManager",
      "debug: RemoteRequestManager: Start",
      "debug: NotificationManager: Start",
      "debug: requestpool Start: starting RequestPool of size 3",
      "debug: StartDispatcher: ends",
  };
  EXPECT_EQ(LinesAmong(steps), steps);
}

// Logs a line in place of a store write, so that the write can be placed among the pause and start
// lines.
class FakeNotification final : public Notification {
 public:
  void LocalWrite(const DispatcherInternal&) override { quorlog::Log("test: notification writes"); }
  std::string Name() const override { return "n1"; }
};

TEST_F(DispatcherTest, NotificationWritesWithRemoteManagerAndPoolPaused) {
  Start();
  dispatcher_->notificationManager().Put(std::make_unique<FakeNotification>());
  // StartDispatcher started the remote manager once; the notification starts it again.
  ASSERT_TRUE(AwaitLogLine(capture_.sink(), "debug: RemoteRequestManager: Start", 2));
  // The remote manager is paused first and started again last, with the write in between. Its
  // second start is also the line awaited above, so the whole sequence is in the log by now.
  const std::vector<std::string> order{
      "debug: NotificationManager: Put: n1",
      "debug: RemoteRequestManager: Pause: begin",
      "debug: remoteRequestManager: pauseChan closed",
      "debug: RemoteRequestManager: Pause: complete",
      "debug: Pause: done",
      "test: notification writes",
      "debug: requestpool Start: starting RequestPool of size 3",
      "debug: RemoteRequestManager: Start",
  };
  std::vector<std::string> got = LinesAmong(order);
  // Drop StartDispatcher's own starts, which come first.
  ASSERT_GE(got.size(), 2u);
  // Each erase takes out only the first match, which leaves the restarts in place: ten lines are
  // found, two go, and the eight of the expected order remain.
  got.erase(std::find(got.begin(), got.end(), "debug: RemoteRequestManager: Start"));
  got.erase(std::find(got.begin(), got.end(), "debug: requestpool Start: starting RequestPool of size 3"));
  EXPECT_EQ(got, order);
}

// Halt with local requests running and queued, one remote request waiting for a 503 retry
// and two queued behind it: every caller gets exactly one answer, nothing runs that had
// not started, Puts after halt are answered at once, and every task of the dispatcher ends.
TEST_F(DispatcherTest, HaltAnswersEveryCallerOnceAndEndsEveryTask) {
  Start();
  Signal release;
  std::vector<Probe> running, queuedLocal, queuedRemote;
  for (int i = 0; i < 3; ++i) {
    // Three blocked requests occupy all three workers of the pool, so local requests put later
    // have to stay queued.
    running.push_back(PutLocal("run" + std::to_string(i), [&] {
      journal_.Add("in");
      release.Wait();
    }));
  }
  // Without this wait a worker might still be free and run one of the requests meant to stay
  // queued.
  ASSERT_TRUE(journal_.AwaitCount("in", 3));
  for (int i = 0; i < 3; ++i) queuedLocal.push_back(PutLocal("ql" + std::to_string(i)));
  Probe retried = PutRemote("retried", {{Outcome::Status(503)}});
  // The clock is never advanced in this test, so the request stays in its retry wait and holds up
  // the two put behind it.
  ASSERT_TRUE(clock_->AwaitWaits(1));
  for (int i = 0; i < 2; ++i) queuedRemote.push_back(PutRemote("qr" + std::to_string(i)));

  halt_.Close();
  // These answers must arrive while the local requests are still blocked, which shows that halt
  // does not wait for running work before answering remote callers.
  for (Probe* p : {&retried, &queuedRemote[0], &queuedRemote[1]}) {
    auto a = p->Await();
    ASSERT_TRUE(a && !a->has_value());
    EXPECT_EQ(a->error(), quorapperr::Halting);
  }
  Probe lateRemote = PutRemote("lateRemote");
  Probe lateLocal = PutLocal("lateLocal");
  for (Probe* p : {&lateRemote, &lateLocal}) {
    // The deadline is the present moment, so the wait succeeds only if the answer is already
    // there.
    auto a = p->reply.Wait({}, std::chrono::steady_clock::now());
    ASSERT_EQ(a.status, ReplyStatus::kReplied) << "answered within Put";
    EXPECT_EQ(a.value->error(), quorapperr::Halting);
  }
  // A manager whose task ended on halt: Pause returns at once.
  ASSERT_TRUE(journal_.AwaitCount("retried ServerError: haltEvent set"));
  dispatcher_->remoteRequestManager().Pause();

  // Lets the three workers finish. Their requests had started before halt and so still end with a
  // value, while those queued behind them get Halting.
  release.Close();
  for (Probe& p : running) {
    auto a = p.Await();
    ASSERT_TRUE(a && a->has_value());
  }
  for (Probe& p : queuedLocal) {
    auto a = p.Await();
    ASSERT_TRUE(a && !a->has_value());
    EXPECT_EQ(a->error(), quorapperr::Halting);
  }
  dispatcher_.reset();  // joins every task
  // Counted only after the join, when no task is left that could add a second answer.
  for (auto* group : {&running, &queuedLocal, &queuedRemote}) {
    for (Probe& p : *group) EXPECT_EQ(*p.answers, 1);
  }
  for (Probe* p : {&retried, &lateRemote, &lateLocal}) EXPECT_EQ(*p->answers, 1);
  EXPECT_EQ(journal_.Count("retried LocalRead"), 1) << "no retry after halt";
  // Three pool workers and two managers make five tasks, and each must log its end exactly once.
  for (const char* task : {"pool-001", "pool-002", "pool-003", "remoteRequestManager", "notificationManager"}) {
    EXPECT_EQ(capture_.sink().Count(std::string("debug: ") + task + ": ends"), 1) << task;
  }
}

// Dropping the dispatcher without halt ends it the same way.
TEST_F(DispatcherTest, DestructionAnswersWhatIsLeft) {
  // halt_ stays open until TearDown, so here the stop can come only from the destructor.
  Start();
  Probe retried = PutRemote("retried", {{Outcome::Status(503)}});
  ASSERT_TRUE(clock_->AwaitWaits(1));
  Probe queued = PutRemote("queued");
  // With the pool paused the local request stays queued, so destruction has to answer it instead
  // of a worker running it.
  dispatcher_->localRequestPool().Pause();
  Probe local = PutLocal("local");
  dispatcher_.reset();
  // The probes outlive the dispatcher, so the answers can still be read after it is gone.
  for (Probe* p : {&retried, &queued, &local}) {
    auto a = p->Await();
    ASSERT_TRUE(a && !a->has_value());
    EXPECT_EQ(a->error(), quorapperr::Halting);
    EXPECT_EQ(*p->answers, 1);
  }
}

}  // namespace
}  // namespace quor::dispatch
