/*
 * Runs the hand-over against real threads without sleeps, so each expectation has to hold in
 * whichever order the threads happen to run. The small tests pin down single outcomes, and the
 * last one runs many senders and receivers at once and then accounts for every value. Results that
 * a helper thread writes into plain locals are read only after that thread is joined.
 */
#include "quorlib/chan/handover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quor {
namespace {

using std::chrono::steady_clock;

TEST(Handover, SendReturnsOnceTheReceiverHasTheValue) {
  Handover<std::unique_ptr<int>> h;
  std::unique_ptr<int> got;
  // Dereferenced unchecked: no stop token is passed and nobody closes h, so Receive can only come
  // back with a value.
  std::thread receiver([&] { got = *h.Receive(); });
  ASSERT_EQ(h.Send(std::make_unique<int>(42)), SendStatus::kSent);
  receiver.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, 42);
}

TEST(Handover, UntakenValueGoesBackToItsSender) {
  struct Case {
    const char* name;
    bool close;  // else: stop the sender
    SendStatus want;
  };
  for (const Case& c :
       {Case{"stop", false, SendStatus::kStopped}, Case{"close", true, SendStatus::kClosed}}) {
    SCOPED_TRACE(c.name);
    Handover<std::unique_ptr<int>> h;
    std::stop_source stop;
    auto value = std::make_unique<int>(7);
    SendStatus status = SendStatus::kSent;
    // No receiver exists, so the send cannot succeed. The stop or close may land before the value
    // is offered, where Send returns without moving it, or after, where Send moves it back out of
    // the slot; both must look the same to the caller.
    std::thread sender([&] { status = h.Send(value, stop.get_token()); });
    if (c.close) {
      h.Close();
    } else {
      stop.request_stop();
    }
    sender.join();
    EXPECT_EQ(status, c.want);
    ASSERT_NE(value, nullptr) << "a value nobody took stays with the sender";
    EXPECT_EQ(*value, 7);
  }
}

TEST(Handover, ClosedHandoverRefusesBothSides) {
  Handover<int> h;
  h.Close();
  h.Close();
  EXPECT_TRUE(h.closed());
  EXPECT_EQ(h.Send(1), SendStatus::kClosed);
  EXPECT_FALSE(h.Receive().has_value());
  EXPECT_EQ(h.ReceiveOrWake({}).woke, Woke::kClosed);
}

TEST(Handover, ReceiveOrWakeSaysWhatEndedTheWait) {
  Handover<int> h;
  Signal quit, other;
  auto r = h.ReceiveOrWake({quit.Token(), other.Token()}, steady_clock::now());
  EXPECT_EQ(r.woke, Woke::kDeadline);

  Received<int> woke;
  std::thread receiver([&] { woke = h.ReceiveOrWake({quit.Token(), other.Token()}); });
  // May run before the receiver starts to wait; the token stays stopped, so the wake-up is not
  // lost.
  other.Close();
  receiver.join();
  EXPECT_EQ(woke.woke, Woke::kSignal);
  EXPECT_EQ(woke.signal, 1u);
  EXPECT_FALSE(woke.value.has_value());

  // A value on offer wins over a signal that has fired.
  std::thread sender([&] { EXPECT_EQ(h.Send(5), SendStatus::kSent); });
  Received<int> got;
  for (int spins = 0; spins < 10'000'000; ++spins) {
    got = h.ReceiveOrWake({other.Token()});
    if (got.woke != Woke::kSignal) break;  // the signal is reported until the sender offers
    std::this_thread::yield();
  }
  sender.join();
  EXPECT_EQ(got.woke, Woke::kValue);
  EXPECT_EQ(got.value, std::optional<int>(5));
}

// Senders that give up half way and receivers that run until the close: every value is
// received exactly once or returned to its sender, and kSent is reported exactly for the
// values that were received.
TEST(Handover, ManySendersAndReceiversNeitherLoseNorDuplicate) {
  constexpr int kSenders = 6, kPerSender = 400, kReceivers = 4;
  Handover<int> h;
  std::mutex mu;  // guards received and returned
  std::vector<int> received, returned;
  std::atomic<int> sent{0};
  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&] {
      while (auto v = h.Receive()) {
        std::lock_guard lock(mu);
        received.push_back(*v);
      }
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      std::stop_source stop;
      for (int i = 0; i < kPerSender; ++i) {
        // Stopped on the sending thread itself, before its value 200 is offered, so the split is
        // fixed: senders 1, 3 and 5 each get 200 values back, which makes 600 returned and 1800
        // received.
        if (s % 2 == 1 && i == kPerSender / 2) stop.request_stop();
        int v = s * kPerSender + i;
        SendStatus st = h.Send(v, stop.get_token());
        if (st == SendStatus::kSent) {
          ++sent;
        } else {
          EXPECT_EQ(st, SendStatus::kStopped);
          std::lock_guard lock(mu);
          returned.push_back(v);
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  // Closed only once the senders are done, so none of them can see kClosed.
  h.Close();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(static_cast<int>(received.size()), sent.load());
  std::vector<int> all = received;
  all.insert(all.end(), returned.begin(), returned.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kSenders * kPerSender));
  // A loss and a duplicate could cancel out in the size, but not in the sorted sequence 0 to 2399.
  for (int i = 0; i < kSenders * kPerSender; ++i) ASSERT_EQ(all[i], i);
}

}  // namespace
}  // namespace quor
