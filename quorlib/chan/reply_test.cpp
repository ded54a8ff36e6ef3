/*
 * Checks the one-shot reply first on its own, then as part of a request. The single-reply tests
 * cover the ways a wait can end and what is left for a later wait; the pool test sends the reply's
 * sender through a queue and matches each answer to its question. Several waits have no deadline,
 * so a lost wake-up there shows as a hang and not as a failed check.
 */
#include "quorlib/chan/reply.h"

#include "quorlib/chan/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quor {
namespace {

using std::chrono::steady_clock;

TEST(Reply, DeliversExactlyOneValue) {
  auto [sender, receiver] = MakeReply<std::unique_ptr<int>>();
  EXPECT_TRUE(sender.pending());
  EXPECT_TRUE(sender.Send(std::make_unique<int>(1)));
  EXPECT_FALSE(sender.Send(std::make_unique<int>(2))) << "the first value wins";
  EXPECT_FALSE(sender.pending());
  auto got = receiver.Wait();
  ASSERT_EQ(got.status, ReplyStatus::kReplied);
  EXPECT_EQ(**got.value, 1);
  // The state's sent flag stays set after the value is handed out, so this wait returns at once
  // although the sender is still alive.
  EXPECT_EQ(receiver.Wait().status, ReplyStatus::kAbandoned) << "a spent receiver";
}

TEST(Reply, WaitEndsWithTheWayItEnded) {
  struct Case {
    const char* name;
    ReplyStatus want;
  };
  for (const Case& c :
       {Case{"sent", ReplyStatus::kReplied}, Case{"sender dropped", ReplyStatus::kAbandoned},
        Case{"stopped", ReplyStatus::kStopped}}) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = MakeReply<std::string>();
    std::stop_source stop;
    ReplyWait<std::string> got;
    std::thread waiter([&, &receiver = receiver] { got = receiver.Wait(stop.get_token()); });
    switch (c.want) {
      case ReplyStatus::kReplied:
        sender.Send("answer");
        break;
      case ReplyStatus::kAbandoned: {
        // The new owner dies at the closing brace and its destructor abandons the reply; the outer
        // sender is left empty, so its own destructor does nothing.
        auto dropped = std::move(sender);
        break;
      }
      default:
        stop.request_stop();
    }
    waiter.join();
    EXPECT_EQ(got.status, c.want);
    EXPECT_EQ(got.value.has_value(), c.want == ReplyStatus::kReplied);
  }
}

TEST(Reply, StopAndDeadlineLeaveTheReplyToCome) {
  auto [sender, receiver] = MakeReply<int>();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(receiver.Wait(stop.get_token()).status, ReplyStatus::kStopped);
  // Neither of these two waits marks the value as taken, so the reply sent next can still be
  // collected.
  EXPECT_EQ(receiver.Wait({}, steady_clock::now()).status, ReplyStatus::kDeadline);
  ASSERT_TRUE(sender.Send(3));
  // A value that is there wins over a stop and a deadline that have passed.
  auto got = receiver.Wait(stop.get_token(), steady_clock::now());
  EXPECT_EQ(got.status, ReplyStatus::kReplied);
  EXPECT_EQ(got.value, std::optional<int>(3));
}

TEST(Reply, EmptyEnds) {
  ReplySender<int> sender;
  ReplyReceiver<int> receiver;
  EXPECT_FALSE(sender.Send(1));
  EXPECT_FALSE(sender.pending());
  EXPECT_EQ(receiver.Wait().status, ReplyStatus::kAbandoned);
}

// The pattern the rest of the system uses: request records carrying their reply, served
// by a pool. Every requester gets its own answer; requests left in the queue when the
// servers quit are abandoned, not left hanging.
TEST(Reply, RequestRecordsServedByAPool) {
  struct Request {
    int question;
    ReplySender<int> reply;
  };
  Channel<Request> queue(8);
  constexpr int kServers = 3, kClients = 8, kPerClient = 300;
  std::vector<std::thread> servers;
  for (int s = 0; s < kServers; ++s) {
    servers.emplace_back([&] {
      while (auto req = queue.Receive()) req->reply.Send(req->question * 2);
    });
  }
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kPerClient; ++i) {
        auto [sender, receiver] = MakeReply<int>();
        // Questions differ across all clients, so an answer that reached the wrong one would show:
        // client 2 at i = 5 asks 605 and must get 1210.
        int q = c * kPerClient + i;
        ASSERT_EQ(queue.Send(Request{q, std::move(sender)}), SendStatus::kSent);
        auto got = receiver.Wait();
        ASSERT_EQ(got.status, ReplyStatus::kReplied);
        ASSERT_EQ(*got.value, 2 * q);
      }
    });
  }
  // The clients go first: each waits for its answer without a deadline, so the servers have to
  // keep running until the last one is served.
  for (auto& t : clients) t.join();
  queue.Close();
  for (auto& t : servers) t.join();

  // A request nobody serves: the queue (and with it the sender) is dropped.
  ReplyReceiver<int> orphan;
  {
    Channel<Request> dead(1);
    auto [sender, receiver] = MakeReply<int>();
    orphan = std::move(receiver);
    ASSERT_EQ(dead.Send(Request{1, std::move(sender)}), SendStatus::kSent);
  }
  // Has no deadline: it returns only because destroying the queued request runs the sender's
  // destructor.
  EXPECT_EQ(orphan.Wait().status, ReplyStatus::kAbandoned);
}

}  // namespace
}  // namespace quor
