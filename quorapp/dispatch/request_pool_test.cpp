// The local request pool on its own, with a halt signal of the test's.

#include "quorapp/dispatch/request_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quorapp/quorapperr/quorapperr.h"
#include "quorlib/chan/signal.h"
#include "testing/dispatch/fake_requests.h"
#include "testing/log_capture.h"

namespace quor::dispatch {
namespace {

using quor::testing::CaptureSink;
using quor::testing::LogCapture;
using quor::testing::dispatch::FakeLocal;
using quor::testing::dispatch::Journal;
using quor::testing::dispatch::Probe;

// Each test gets a fresh pool with its own halt signal, its gate closed until the test calls
// Start. Requests go in through Put, and what the members did is read back from the probes, the
// journal and the captured log.
class RequestPoolTest : public ::testing::Test {
 protected:
  // Halt comes before the reset because the pool's destructor joins its members, and they leave
  // their loop only on halt; the other order would hang a test that called Start. Tests that did
  // both themselves simply repeat them here.
  void TearDown() override {
    halt_.Close();
    pool_.reset();
  }
  Probe Put(const std::string& name, std::function<void()> during = {}) {
    auto [r, probe] = FakeLocal::Make(name, journal_, std::move(during));
    pool_->Put(std::move(r));
    return std::move(probe);
  }
  // Spins until the log holds `line` (the pool has reached that point).
  void AwaitLog(const std::string& line) {
    // ASSERT_LT returns from this helper only, so after a miss the calling test is marked failed
    // but still goes on.
    for (int i = 0; !capture_.sink().Contains(line); ++i) {
      ASSERT_LT(i, 100'000'000) << "never logged: " << line;
      std::this_thread::yield();
    }
  }
  // Yielding guarantees nothing about the members. The tests that use it still pass if no member
  // gets to run; they just exercise less.
  static void GiveMembersAChance() {
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
  }

  LogCapture capture_{CaptureSink::Form::kBody};
  Journal journal_;
  Signal halt_;
  // Declared last, so it is built after halt_, whose token it takes, and destroyed before the
  // journal and the log capture.
  std::unique_ptr<LocalRequestPool> pool_ = NewRequestPool(halt_.Token(), std::make_shared<DispatcherInternal>());
};

TEST_F(RequestPoolTest, ThreeMembersRunThreeRequestsAtOnce) {
  pool_->Start();
  std::vector<Probe> probes;
  for (int i = 0; i < 3; ++i) {
    // Each stays until all three are in: fewer members would never get there.
    probes.push_back(Put("l" + std::to_string(i), [&] {
      journal_.Add("in");
      EXPECT_TRUE(journal_.AwaitCount("in", 3));
    }));
  }
  for (Probe& p : probes) {
    auto a = p.Await();
    ASSERT_TRUE(a && a->has_value());
  }
}

TEST_F(RequestPoolTest, PauseWaitsForRunningRequestsAndHoldsQueuedOnesUntilStart) {
  pool_->Start();
  Signal release;
  Probe running = Put("running", [&] { release.Wait(); });
  // Without this wait Pause could find running_ at 0 and return before the request was ever taken.
  ASSERT_TRUE(journal_.AwaitCount("running runs"));

  std::thread pauser([&] {
    pool_->Pause();
    journal_.Add("paused");
  });
  // Pause logs this line after raising closers_ and before it waits, so the request is still held
  // by release at that point.
  AwaitLog("debug: Pause: waiting for pool members to stop");
  release.Close();
  pauser.join();
  EXPECT_LT(journal_.IndexOf("running done"), journal_.IndexOf("paused")) << "Pause returned while a request ran";

  std::atomic<bool> started{false};
  std::atomic<int> early{0};
  std::vector<Probe> held;
  for (int i = 0; i < 5; ++i) held.push_back(Put("held" + std::to_string(i), [&] { early += started ? 0 : 1; }));
  GiveMembersAChance();
  // Set before Start opens the gate, so a request that Start lets through can't count itself as
  // early.
  started = true;
  pool_->Start();
  for (Probe& p : held) ASSERT_TRUE(p.Await());
  EXPECT_EQ(early.load(), 0) << "requests ran while the pool was paused";
  EXPECT_EQ(capture_.sink().Count("debug: Pause: done"), 1);
}

TEST_F(RequestPoolTest, MembersStartAndEndOncePerPoolWhateverThePauses) {
  pool_->Start();
  for (int i = 0; i < 5; ++i) {
    pool_->Pause();
    Probe p = Put("l" + std::to_string(i));
    pool_->Start();
    ASSERT_TRUE(p.Await());
  }
  halt_.Close();
  pool_.reset();
  for (const char* name : {"pool-001", "pool-002", "pool-003"}) {
    EXPECT_EQ(capture_.sink().Count(std::string("debug: ") + name + ": starts"), 1) << name;
    EXPECT_EQ(capture_.sink().Count(std::string("debug: ") + name + ": haltChan is closed"), 1) << name;
    EXPECT_EQ(capture_.sink().Count(std::string("debug: ") + name + ": ends"), 1) << name;
  }
  // Start logs on every call, outside its call_once: the first Start plus the five after the
  // pauses make 6.
  EXPECT_EQ(capture_.sink().Count("debug: requestpool Start: starting RequestPool of size 3"), 6);
  // Three members with three lines each make 9, and the five requests add one Run line each, 14 in
  // all.
  EXPECT_EQ(capture_.sink().Count("debug: pool-00"), 9 + 5) << "starts, ends, halt, and one Run per request";
}

// Requests running, queued, held at the closed gate, and put after halt: each caller gets
// exactly one answer, running requests finish, the others get Halting, and the pool's
// threads end.
TEST_F(RequestPoolTest, HaltAnswersEveryCallerOnce) {
  pool_->Start();
  Signal release;
  std::vector<Probe> running;
  for (int i = 0; i < 3; ++i) {
    running.push_back(Put("run" + std::to_string(i), [&] {
      journal_.Add("in");
      release.Wait();
    }));
  }
  // All three members are now busy, so the four requests put next have to stay in the queue.
  ASSERT_TRUE(journal_.AwaitCount("in", 3));
  std::vector<Probe> queued;
  for (int i = 0; i < 4; ++i) queued.push_back(Put("queued" + std::to_string(i)));

  halt_.Close();
  Probe late = Put("late");
  auto lateAnswer = late.reply.Wait({}, std::chrono::steady_clock::now());  // no waiting: answered in Put
  ASSERT_EQ(lateAnswer.status, ReplyStatus::kReplied);
  EXPECT_EQ(lateAnswer.value->error(), quorapperr::Halting);

  release.Close();
  for (Probe& p : running) {
    auto a = p.Await();
    ASSERT_TRUE(a && a->has_value()) << "a running request finishes";
  }
  for (Probe& p : queued) {
    auto a = p.Await();
    ASSERT_TRUE(a && !a->has_value());
    EXPECT_EQ(a->error(), quorapperr::Halting);
  }
  pool_.reset();  // joins the members
  for (auto* group : {&running, &queued}) {
    // With the members joined no further answer can arrive, so a count of 1 is final.
    for (Probe& p : *group) EXPECT_EQ(*p.answers, 1);
  }
  EXPECT_EQ(*late.answers, 1);
}

TEST_F(RequestPoolTest, HaltWhilePausedRefusesWhatWaitsAtTheGate) {
  pool_->Start();
  pool_->Pause();
  std::vector<Probe> held;
  for (int i = 0; i < 5; ++i) held.push_back(Put("held" + std::to_string(i)));
  GiveMembersAChance();  // members take some of them and wait at the gate
  halt_.Close();
  // The answers are awaited while the pool still exists, so they come from the members: each
  // refuses the request it holds at the gate, then helps to empty the queue.
  for (Probe& p : held) {
    auto a = p.Await();
    ASSERT_TRUE(a && !a->has_value());
    EXPECT_EQ(a->error(), quorapperr::Halting);
  }
  EXPECT_EQ(journal_.Count("held0 runs"), 0);
  pool_.reset();
  for (Probe& p : held) EXPECT_EQ(*p.answers, 1);
}

// A pool destroyed before its first Start still answers what was put.
TEST_F(RequestPoolTest, NeverStartedPoolAnswersOnDestruction) {
  // No member thread exists here, so the request stays queued until the destructor, with nothing
  // to join, refuses it.
  Probe p = Put("never");
  halt_.Close();
  pool_.reset();
  auto a = p.Await();
  ASSERT_TRUE(a && !a->has_value());
  EXPECT_EQ(a->error(), quorapperr::Halting);
}

}  // namespace
}  // namespace quor::dispatch
