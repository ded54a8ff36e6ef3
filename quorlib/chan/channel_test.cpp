/*
 * The tests fix what callers of Channel may rely on: order, capacity, what close and stop do to
 * blocked calls, and which event ReceiveOrWake reports when several hold. Closing and stopping are
 * permanent, so the threaded cases give the same result whether the other thread is already
 * blocked or has yet to start. Plain variables written by a thread are read after its join. The
 * two cases with many threads compare what was received with what was sent, so a lost or doubled
 * value shows up in the numbers.
 */
#include "quorlib/chan/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace quor {
namespace {

TEST(Channel, FifoAndCapacity) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), SendStatus::kSent);
  EXPECT_EQ(ch.TrySend(2), SendStatus::kSent);
  // A named variable, because a refused value stays with the caller: the same `three` is offered
  // again once Receive has made room.
  int three = 3;
  EXPECT_EQ(ch.TrySend(three), SendStatus::kFull);
  EXPECT_EQ(*ch.Receive(), 1);
  EXPECT_EQ(ch.TrySend(three), SendStatus::kSent);
  EXPECT_EQ(*ch.Receive(), 2);
  EXPECT_EQ(*ch.Receive(), 3);
  EXPECT_FALSE(ch.TryReceive().has_value());
  EXPECT_EQ(Channel<int>(0).capacity(), 1u);
}

TEST(Channel, CloseDeliversWhatWasSentThenEnds) {
  // A move-only element makes a stray move visible: `v` would be null after the refused Send.
  Channel<std::unique_ptr<int>> ch(4);
  ASSERT_EQ(ch.Send(std::make_unique<int>(7)), SendStatus::kSent);
  ch.Close();
  ch.Close();  // idempotent
  auto v = std::make_unique<int>(8);
  EXPECT_EQ(ch.Send(v), SendStatus::kClosed);
  ASSERT_NE(v, nullptr) << "a value that was not sent stays with the caller";
  auto got = ch.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 7);
  EXPECT_FALSE(ch.Receive().has_value());
  EXPECT_TRUE(ch.drained());
}

TEST(Channel, CloseWakesBlockedReceiverAndSender) {
  Channel<int> ch(1);
  ASSERT_EQ(ch.Send(1), SendStatus::kSent);
  // Starts at -1, which is no SendStatus, so the final check also proves that Send returned.
  std::atomic<int> send_result{-1};
  std::thread sender([&] { send_result = static_cast<int>(ch.Send(2)); });
  Channel<int> empty(1);
  std::atomic<bool> receiver_done{false};
  std::thread receiver([&] {
    EXPECT_FALSE(empty.Receive().has_value());
    receiver_done = true;
  });
  // If this runs before the sender reaches Send, the result is still kClosed: the wait ends at
  // once on a closed channel, and Send tests for closed before it tests for room.
  ch.Close();
  empty.Close();
  sender.join();
  receiver.join();
  EXPECT_EQ(send_result.load(), static_cast<int>(SendStatus::kClosed));
  EXPECT_TRUE(receiver_done);
}

TEST(Channel, PutBackGoesToTheHeadWithoutWaiting) {
  Channel<int> ch(2);
  ASSERT_EQ(ch.TrySend(1), SendStatus::kSent);
  ASSERT_EQ(ch.TrySend(2), SendStatus::kSent);
  std::optional<int> taken = ch.Receive();
  ASSERT_EQ(taken, 1);
  ASSERT_EQ(ch.TrySend(3), SendStatus::kSent);  // full again
  // The queue goes from 2, 3 to 1, 2, 3, one more than the capacity of 2.
  ch.PutBack(*taken);                            // past the capacity, no wait
  EXPECT_EQ(ch.size(), 3u);
  EXPECT_EQ(ch.TrySend(4), SendStatus::kFull);
  EXPECT_EQ(*ch.Receive(), 1) << "the value put back comes first";
  // Taking the 1 leaves two values, which is the capacity, so there is still no room.
  EXPECT_EQ(ch.TrySend(4), SendStatus::kFull) << "still at the capacity";
  EXPECT_EQ(*ch.Receive(), 2);
  EXPECT_EQ(*ch.Receive(), 3);

  // A receiver already waiting wakes for a value put back; so does the closed channel's
  // drain.
  std::thread receiver([&] { EXPECT_EQ(ch.Receive(), 9); });
  while (ch.size() != 0) std::this_thread::yield();
  ch.PutBack(9);
  receiver.join();
  ch.Close();
  ch.PutBack(5);
  EXPECT_EQ(ch.Receive(), 5);
  EXPECT_TRUE(ch.drained());
}

TEST(Channel, StopTokenEndsBlockingWaits) {
  Channel<int> full(1);
  ASSERT_EQ(full.Send(1), SendStatus::kSent);
  Channel<int> empty(1);
  std::stop_source stop;
  SendStatus status = SendStatus::kSent;
  // Starts with a value, so that an empty result can come only from Receive; `status` starts as
  // kSent for the same reason.
  std::optional<int> received = 5;
  std::thread sender([&] { status = full.Send(2, stop.get_token()); });
  std::thread receiver([&] { received = empty.Receive(stop.get_token()); });
  stop.request_stop();
  sender.join();
  receiver.join();
  EXPECT_EQ(status, SendStatus::kStopped);
  EXPECT_FALSE(received.has_value());
  // The size is still 1, so the stopped Send did not queue its value.
  EXPECT_EQ(full.size(), 1u);
  // Already stopped: returns at once.
  EXPECT_FALSE(empty.Receive(stop.get_token()).has_value());
}

TEST(Channel, ReceiveUntilGivesUpAtDeadline) {
  Channel<int> ch(1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  EXPECT_FALSE(ch.ReceiveUntil(deadline).has_value());
  ASSERT_EQ(ch.Send(4), SendStatus::kSent);
  // The deadline has already passed, yet the value is returned: the wait checks its condition
  // before it gives up.
  EXPECT_EQ(ch.ReceiveUntil(deadline).value_or(0), 4);
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
  // A capacity of 3, below the number of producers, makes senders run into a full queue often.
  Channel<int> ch(3);
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      // Receive returns nullopt here only once the channel is closed and empty, so each consumer
      // helps to drain it before leaving.
      while (auto v = ch.Receive()) {
        sum += *v;
        ++count;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Producer p sends p * 2000 + 1 to p * 2000 + 2000, so together the four send 1 to 8000,
      // each once.
      for (int i = 1; i <= kPerProducer; ++i)
        ASSERT_EQ(ch.Send(p * kPerProducer + i), SendStatus::kSent);
    });
  }
  for (auto& t : producers) t.join();
  // Closing has to wait for the producers, because a Send after Close would return kClosed and
  // fail their assertion.
  ch.Close();
  for (auto& t : consumers) t.join();
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  // For n = 8000 the sum is 32004000. The count alone would miss one value lost and another
  // received twice.
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

TEST(ChannelReceiveOrWake, ReportsWhatEndedTheWait) {
  using std::chrono::steady_clock;
  // Each row sets up its events before the call, so the result depends on precedence and not on
  // timing. `close_halt` closes the token at index 0 and `close_pause` the one at index 1.
  struct Case {
    const char* name;
    bool value, close_halt, close_pause, close_channel;
    Woke want;
    size_t signal;
  };
  const Case cases[] = {
      {"nothing: deadline", false, false, false, false, Woke::kDeadline, 0},
      {"value", true, false, false, false, Woke::kValue, 0},
      {"second signal", false, false, true, false, Woke::kSignal, 1},
      {"both signals: lowest index", false, true, true, false, Woke::kSignal, 0},
      {"value wins over signal", true, true, false, false, Woke::kValue, 0},
      {"closed and drained", false, false, false, true, Woke::kClosed, 0},
      {"value sent before close still comes", true, false, false, true, Woke::kValue, 0},
      {"signal wins over close", false, true, false, true, Woke::kSignal, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<int> ch(2);
    Signal a, b;
    if (c.value) {
      ASSERT_EQ(ch.Send(9), SendStatus::kSent);
    }
    if (c.close_halt) a.Close();
    if (c.close_pause) b.Close();
    if (c.close_channel) ch.Close();
    // A deadline of now keeps the row without any event from blocking.
    Received<int> r = ch.ReceiveOrWake({a.Token(), b.Token()}, steady_clock::now());
    EXPECT_EQ(r.woke, c.want);
    EXPECT_EQ(r.value.has_value(), c.want == Woke::kValue);
    if (c.want == Woke::kSignal) {
      EXPECT_EQ(r.signal, c.signal);
    }
  }
}

TEST(ChannelReceiveOrWake, BlockedReceiverWakesOnSignalFromAnotherThread) {
  Channel<int> ch(1);
  Signal quit;
  Received<int> r;
  // The empty token at index 0 can never stop but still counts as a position, so the signal that
  // fires is index 1.
  std::thread receiver([&] { r = ch.ReceiveOrWake({std::stop_token{}, quit.Token()}); });
  quit.Close();
  receiver.join();
  EXPECT_EQ(r.woke, Woke::kSignal);
  EXPECT_EQ(r.signal, 1u);
}

// Consumers that watch a halt signal and producers that give up on it: what the consumers
// did not take is still in the queue, and every value sent is received exactly once.
TEST(ChannelReceiveOrWake, ManyConsumersHaltedHalfWay) {
  Channel<int> ch(4);
  Signal halt;
  constexpr int kProducers = 4, kPerProducer = 1500, kConsumers = 4;
  constexpr int kAll = kProducers * kPerProducer;
  // One counter for each value from 0 to 5999. Atomics cannot be moved, so the vector gets its
  // full size here and never grows.
  std::vector<std::atomic<int>> seen(kAll);
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        Received<int> r = ch.ReceiveOrWake({halt.Token()});
        if (r.woke != Woke::kValue) return;
        ++seen[*r.value];
        // The increment gives each consumer a different number, so exactly one of them sees 3000
        // and closes the signal. Others may go on receiving, since a waiting value wins over the
        // signal.
        if (++count == kAll / 2) halt.Close();
      }
    });
  }
  std::vector<int> sent(kProducers, 0);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // A Send can still succeed after the halt while there is room. The producer leaves at its
        // first failure, so what it sent is an unbroken run from its first value.
        if (ch.Send(p * kPerProducer + i, halt.Token()) != SendStatus::kSent) return;
        ++sent[p];
      }
    });
  }
  for (auto& t : producers) t.join();
  // A producer may queue a value after the last consumer has left, so the rest is collected once
  // all threads are joined.
  for (auto& t : consumers) t.join();
  while (auto v = ch.TryReceive()) ++seen[*v];
  EXPECT_TRUE(halt.Closed());
  for (int p = 0; p < kProducers; ++p) {
    for (int i = 0; i < kPerProducer; ++i) {
      // If sent[1] is 700, values 1500 to 2199 must be seen once and 2200 to 2999 not at all.
      ASSERT_EQ(seen[p * kPerProducer + i].load(), i < sent[p] ? 1 : 0)
          << "producer " << p << " value " << i;
    }
  }
}

}  // namespace
}  // namespace quor
