/*
 * The cases check that an AnyOf's token stops as soon as one of its inputs does, first by asking
 * it directly, then by giving its token to blocking calls that take a single stop token. The later
 * cases cover the token's life beyond the AnyOf and inputs closing at the same time. No case
 * sleeps: a closed input stays closed, so a thread that starts late sees the same result as one
 * already blocked.
 */
#include "quorlib/chan/any_of.h"

#include <gtest/gtest.h>

#include <thread>

#include "quorlib/chan/channel.h"
#include "quorlib/chan/handover.h"
#include "quorlib/chan/reply.h"
#include "quorlib/chan/signal.h"

namespace quor {
namespace {

// Which of three inputs is closed (or none), and whether the AnyOf closes.
struct AnyOfCase {
  const char* name;
  int close;  // index of the input to close, -1 for none
  bool closed;
};

class AnyOfTable : public ::testing::TestWithParam<AnyOfCase> {};

TEST_P(AnyOfTable, ClosesExactlyWhenOneInputCloses) {
  Signal inputs[3];
  AnyOf any{inputs[0].Token(), inputs[1].Token(), inputs[2].Token()};
  EXPECT_FALSE(any.Closed());
  // The row with -1 closes nothing, which shows that the AnyOf does not close by itself.
  if (GetParam().close >= 0) inputs[GetParam().close].Close();
  EXPECT_EQ(any.Closed(), GetParam().closed);
  EXPECT_EQ(any.Token().stop_requested(), GetParam().closed);
}

INSTANTIATE_TEST_SUITE_P(, AnyOfTable,
                         ::testing::Values(AnyOfCase{"none", -1, false}, AnyOfCase{"first", 0, true},
                                           AnyOfCase{"second", 1, true}, AnyOfCase{"last", 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AnyOf, AlreadyStoppedInputClosesAtOnceEmptyTokensNever) {
  Signal done;
  done.Close();
  // A default-constructed stop_token has no stop state and can never stop. Placed first, it must
  // not hide the stopped token behind it.
  AnyOf closed{std::stop_token(), done.Token()};
  EXPECT_TRUE(closed.Closed());

  AnyOf never{std::stop_token(), std::stop_token()};
  EXPECT_FALSE(never.Closed());
  EXPECT_FALSE(never.Token().stop_requested());
}

TEST(AnyOf, StopsTheSingleTokenWaitsOfTheToolkit) {
  Signal halt, pause;
  AnyOf stop{halt.Token(), pause.Token()};

  // A sender blocked on a full channel, a sender nobody receives from, and a waiter for a
  // reply that never comes: all three give up when the second input closes.
  Channel<int> full(1);
  // Takes the only place, so that the Send in t1 has to wait for room.
  ASSERT_EQ(full.Send(0), SendStatus::kSent);
  Handover<int> handover;
  auto [sender, receiver] = MakeReply<int>();
  SendStatus channelSend = SendStatus::kSent, handoverSend = SendStatus::kSent;
  ReplyStatus reply = ReplyStatus::kReplied;
  std::thread t1([&] { channelSend = full.Send(1, stop.Token()); });
  std::thread t2([&] { handoverSend = handover.Send(2, stop.Token()); });
  // The receiver moves into the thread, while `sender` stays alive and unused in this scope until
  // after the joins.
  std::thread t3([&, r = std::move(receiver)]() mutable { reply = r.Wait(stop.Token()).status; });
  pause.Close();
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(channelSend, SendStatus::kStopped);
  EXPECT_EQ(handoverSend, SendStatus::kStopped);
  EXPECT_EQ(reply, ReplyStatus::kStopped);
  EXPECT_EQ(full.size(), 1u);
}

TEST(AnyOf, TokenOutlivesTheAnyOfWhichStopsWatchingWhenGone) {
  Signal a, b;
  std::stop_token closedBefore, openAtEnd;
  {
    AnyOf first{a.Token()};
    a.Close();
    closedBefore = first.Token();
  }
  {
    AnyOf second{b.Token()};
    // The token is taken while b is open, and `second` is gone before b closes, so the token has
    // to stay open.
    openAtEnd = second.Token();
  }
  b.Close();  // nothing watches b any more
  EXPECT_TRUE(closedBefore.stop_requested());
  EXPECT_FALSE(openAtEnd.stop_requested());
}

TEST(AnyOf, InputsClosedFromManyThreadsAtOnce) {
  for (int round = 0; round < 50; ++round) {
    Signal inputs[4];
    AnyOf any{inputs[0].Token(), inputs[1].Token(), inputs[2].Token(), inputs[3].Token()};
    // The waiter passes one token, so the index is 0 whichever input closes first.
    std::thread waiter([&] { EXPECT_EQ(WaitAny({any.Token()}), 0u); });
    std::vector<std::thread> closers;
    for (auto& s : inputs) closers.emplace_back([&s] { s.Close(); });
    for (auto& t : closers) t.join();
    waiter.join();
    EXPECT_TRUE(any.Closed());
  }
}

}  // namespace
}  // namespace quor
