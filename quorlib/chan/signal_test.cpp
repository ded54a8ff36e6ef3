/*
 * Checks that a signal closes once, stays closed and wakes its waiters, and that a wait on several
 * tokens names the right one. Closes and waits race freely in the threaded tests: a close that
 * comes before the wait must have the same effect as one that comes during it.
 */
#include "quorlib/chan/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace quor {
namespace {

using std::chrono::steady_clock;

TEST(Signal, ClosesOnceAmongManyThreads) {
  Signal s;
  EXPECT_FALSE(s.Closed());
  std::atomic<int> closers{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      if (s.Close()) ++closers;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(closers.load(), 1) << "exactly one Close reports that it closed the signal";
  EXPECT_TRUE(s.Closed());
  EXPECT_FALSE(s.Close());
}

TEST(Signal, CloseWakesEveryWaiter) {
  Signal s;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      if (s.Wait() == SignalWait::kClosed) ++woken;
    });
  }
  s.Close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 8);
  // Already closed: returns at once.
  EXPECT_EQ(s.Wait(), SignalWait::kClosed);
}

TEST(Signal, WaitEndsOnStopOrDeadlineAndReportsWhich) {
  Signal s;
  std::stop_source halt;
  SignalWait got = SignalWait::kClosed;
  std::thread waiter([&] { got = s.Wait(halt.get_token()); });
  halt.request_stop();
  waiter.join();
  EXPECT_EQ(got, SignalWait::kStopped);
  EXPECT_FALSE(s.Closed());

  // Passes an empty token because halt is already stopped and would end the wait as kStopped.
  EXPECT_EQ(s.Wait({}, steady_clock::now()), SignalWait::kDeadline);
  // When the signal and the stop both hold, the close is reported.
  s.Close();
  // Wait puts the signal's own token at index 0 and the stop at index 1, and the lowest stopped
  // index is reported.
  EXPECT_EQ(s.Wait(halt.get_token(), steady_clock::now()), SignalWait::kClosed);
}

TEST(Signal, TokensOutliveTheSignal) {
  std::stop_token token;
  {
    auto s = std::make_unique<Signal>();
    token = s->Token();
    s->Close();
  }
  EXPECT_TRUE(token.stop_requested());
  EXPECT_EQ(WaitAny({token}), std::optional<size_t>(0));
}

TEST(WaitAny, ReportsTheLowestStoppedIndexOrTheDeadline) {
  Signal a, b, c;
  EXPECT_EQ(WaitAny({a.Token(), b.Token(), c.Token()}, steady_clock::now()), std::nullopt);
  c.Close();
  b.Close();
  // Position decides, not the order of closing: c closed first but sits at index 2, so b at index
  // 1 is reported.
  EXPECT_EQ(WaitAny({a.Token(), b.Token(), c.Token()}), std::optional<size_t>(1));
  // A token without a stop state never fires.
  EXPECT_EQ(WaitAny({std::stop_token{}}, steady_clock::now()), std::nullopt);
  EXPECT_EQ(WaitAny({}, steady_clock::now()), std::nullopt);
}

TEST(WaitAny, WakesWhenAnotherThreadClosesOneOfMany) {
  constexpr int kSignals = 20;
  // Tries positions 0, 7 and 14, so the closed signal is not just the first of the list.
  for (int which = 0; which < kSignals; which += 7) {
    std::vector<std::stop_token> mine;
    // Held by pointer because a Signal can be neither copied nor moved, which a growing vector
    // would need.
    std::vector<std::unique_ptr<Signal>> fresh;
    for (int i = 0; i < kSignals; ++i) {
      fresh.push_back(std::make_unique<Signal>());
      mine.push_back(fresh.back()->Token());
    }
    std::optional<size_t> got;
    std::thread waiter([&] { got = WaitAny(mine); });
    fresh[which]->Close();
    waiter.join();
    EXPECT_EQ(got, std::optional<size_t>(which));
  }
}

}  // namespace
}  // namespace quor
