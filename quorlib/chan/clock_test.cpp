#include "quorlib/chan/clock.h"

#include "quorlib/chan/channel.h"
#include "quorlib/chan/signal.h"
#include "quorlib/chan/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace quor {
namespace {

using std::chrono::seconds;
using std::chrono::milliseconds;

TEST(ManualClock, TimersFireWhenTimeReachesThemEarliestFirst) {
  ManualClock clock;
  const auto start = clock.Now();
  Timer late = clock.After(seconds(30));
  Timer early = clock.After(seconds(10));
  Timer now = clock.After(seconds(0));
  Timer past = clock.After(seconds(-5));
  EXPECT_TRUE(now.Fired()) << "a wait of zero fires at once";
  EXPECT_TRUE(past.Fired());
  EXPECT_EQ(clock.Pending(), 2u);

  clock.Advance(seconds(10) - milliseconds(1));
  EXPECT_FALSE(early.Fired()) << "one millisecond short";
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(early.Fired());
  EXPECT_FALSE(late.Fired());
  EXPECT_EQ(clock.Now() - start, seconds(10));

  EXPECT_TRUE(clock.AdvanceToNextTimer());
  EXPECT_TRUE(late.Fired());
  EXPECT_EQ(clock.Now() - start, seconds(30));
  EXPECT_FALSE(clock.AdvanceToNextTimer()) << "nothing pending";
  EXPECT_EQ(clock.Now() - start, seconds(30));

  const std::vector<Clock::duration> waits{seconds(30), seconds(10), seconds(0), seconds(-5)};
  EXPECT_EQ(clock.Waits(), waits) << "every wait asked for, in order, fired or not";
}

TEST(ManualClock, DroppedTimerIsCancelled) {
  ManualClock clock;
  std::stop_token token;
  {
    Timer t = clock.After(seconds(5));
    token = t.Token();
    EXPECT_EQ(clock.Pending(), 1u);
  }
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(seconds(60));
  EXPECT_FALSE(token.stop_requested());
  EXPECT_FALSE(Timer().Fired()) << "an empty timer never fires";
}

TEST(ManualClock, TimerThatFiredBeforeTheWaitEndsItAtOnce) {
  ManualClock clock;
  Signal halt;
  Timer t = clock.After(seconds(1));
  clock.Advance(seconds(2));
  EXPECT_EQ(WaitAny({halt.Token(), t.Token()}), 1u);
}

// A component on another thread waits for halt, a queue and a timer; the test meets it at
// its wait (AwaitWaits) and moves the time instead of sleeping.
TEST(ManualClock, WakesAComponentWaitingBesideOtherSignals) {
  ManualClock clock;
  Signal halt;
  Channel<int> queue(4);
  Woke woke = Woke::kValue;
  std::thread component([&] {
    Timer t = clock.After(seconds(90));
    woke = queue.ReceiveOrWake({halt.Token(), t.Token()}).woke;
    Timer second = clock.After(seconds(1));  // the next wait, which nobody advances to
    (void)second;
  });
  ASSERT_TRUE(clock.AwaitWaits(1));
  clock.Advance(seconds(90));
  ASSERT_TRUE(clock.AwaitWaits(2));
  component.join();
  EXPECT_EQ(woke, Woke::kSignal);
  EXPECT_EQ(clock.Waits(), (std::vector<Clock::duration>{seconds(90), seconds(1)}));
}

TEST(ManualClock, AwaitWaitsGivesUpWhenNobodyWaits) {
  ManualClock clock;
  EXPECT_FALSE(clock.AwaitWaits(1, milliseconds(1)));
}

// The real clock's own test: its timers must fire on their own, so this one waits for
// them. The later timer is made first; its wait is long enough that no stall of this
// thread between making the timers and hooking the callbacks lets it fire first (a
// callback hooked to a fired timer runs at once, in the order hooked).
TEST(RealClock, TimersFireInDeadlineOrderOnTheirOwn) {
  RealClock clock;
  Timer zero = clock.After(Clock::duration::zero());
  EXPECT_TRUE(zero.Fired());
  const auto start = clock.Now();
  std::mutex mu;
  std::vector<int> order;  // guarded by mu
  auto note = [&](int which) {
    return [&, which] {
      std::lock_guard lock(mu);
      order.push_back(which);
    };
  };
  Timer later = clock.After(milliseconds(1000));
  Timer sooner = clock.After(milliseconds(2));
  Timer never = clock.After(std::chrono::hours(1));
  std::stop_callback onLater(later.Token(), note(1000));
  std::stop_callback onSooner(sooner.Token(), note(2));
  EXPECT_EQ(WaitAny({later.Token()}), 0u);
  EXPECT_TRUE(sooner.Fired());
  EXPECT_GE(clock.Now() - start, milliseconds(1000));
  EXPECT_FALSE(never.Fired());
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{2, 1000}));
  // The destructor joins the clock's thread without waiting for the hour-long timer.
}

TEST(RealClock, DroppedTimersAndManyThreads) {
  auto clock = SystemClock();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&clock, i] {
      for (int j = 0; j < 20; ++j) {
        Timer dropped = clock->After(milliseconds(1 + (i + j) % 3));
        Timer kept = clock->After(milliseconds(1));
        dropped = Timer();
        EXPECT_EQ(WaitAny({kept.Token()}), 0u);
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(StartTask, NamesTheThread) {
  for (const auto& [name, shown] : {std::pair<std::string, std::string>{"pool-001", "pool-001"},
                                    {"remoteRequestManager", "remoteRequestMa"}}) {
    std::string seen;
    std::thread t = StartTask(name, [&seen] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen = buf;
    });
    t.join();
    EXPECT_EQ(seen, shown);
  }
}

}  // namespace
}  // namespace quor
