/*
 * Exercises the batching, dropping and sending of rows against real queues, then the backlog
 * warning of SendNotice. Most tests run on one thread with queues large enough that no send
 * blocks, and inspect what arrived without waiting. The full-queue test needs a second thread, and
 * the backlog test a queue that is never read.
 */
#include "quorapp/client_backend/txmanager/notify_info.h"

#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quor::client_backend {
namespace {

// The batch never looks inside a row: stand-ins with their own identities will do.
struct Rows {
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::vector<int> slots = std::vector<int>(8);
  // The aliasing constructor shares ownership of owner while pointing at slot i, so no Row is ever
  // built or destroyed. Only the addresses are compared; nothing may read through the pointer, and
  // i must stay below 8.
  std::shared_ptr<Row> operator[](size_t i) { return {owner, reinterpret_cast<Row*>(&slots[i])}; }
};

RowBatch TakeBatch(NotificationQueue& q) {
  auto v = q.TryReceive();
  EXPECT_TRUE(v.has_value());
  // EXPECT_TRUE records the failure but does not stop, so the empty optional must be caught before
  // it is dereferenced. The empty batch then fails the caller's size check.
  if (!v) return {};
  const RowBatch* b = std::get_if<RowBatch>(&*v);
  EXPECT_NE(b, nullptr) << "a RowBatch";
  return b ? *b : RowBatch{};
}

TEST(NotifyInfo, OneBatchPerCommitInInsertOrderToEveryQueue) {
  NotifyInfo n;
  auto first = std::make_shared<NotificationQueue>(4);
  auto second = std::make_shared<NotificationQueue>(4);
  n.RegisterNotificationChannel(first);
  n.RegisterNotificationChannel(second);
  Rows rows;
  // Queued as 2 then 0, so a batch ordered by address instead of by insertion would fail.
  n.queueNotification(rows[2]);
  n.queueNotification(rows[0]);
  EXPECT_EQ(n.queued(), 2u);
  n.sendQueuedNotifications();
  EXPECT_EQ(n.queued(), 0u) << "a new list starts";
  for (auto* q : {first.get(), second.get()}) {
    RowBatch b = TakeBatch(*q);
    ASSERT_EQ(b.rows.size(), 2u);
    EXPECT_EQ(b.rows[0], rows[2]);
    EXPECT_EQ(b.rows[1], rows[0]);
    EXPECT_EQ(q->size(), 0u);
  }
  // A write that stored nothing sends nothing.
  n.sendQueuedNotifications();
  EXPECT_EQ(first->size(), 0u);
  EXPECT_EQ(second->size(), 0u);
}

TEST(NotifyInfo, RowsOfAFailedCommitAreDroppedNotSent) {
  NotifyInfo n;
  auto q = std::make_shared<NotificationQueue>(4);
  n.RegisterNotificationChannel(q);
  Rows rows;
  n.queueNotification(rows[1]);
  auto dropped = n.discardQueuedNotifications();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], rows[1]);
  // Sending after the discard shows that the list was really emptied, not just copied out.
  n.sendQueuedNotifications();
  EXPECT_EQ(q->size(), 0u);
}

TEST(NotifyInfo, NotifySendsNoticesTheSameWay) {
  NotifyInfo n;
  auto open = std::make_shared<NotificationQueue>(1);
  auto closed = std::make_shared<NotificationQueue>(1);
  closed->Close();
  // Registered first, so the failed send comes before the good one and the test shows that the
  // loop carries on.
  n.RegisterNotificationChannel(closed);  // skipped, does not block
  n.RegisterNotificationChannel(open);
  Rows rows;
  n.Notify(RowBatch{{rows[4]}});
  RowBatch b = TakeBatch(*open);
  ASSERT_EQ(b.rows.size(), 1u);
  EXPECT_EQ(b.rows[0], rows[4]);
}

// Sending waits until a full queue has room: the receiver decides the pace.
TEST(NotifyInfo, SendingWaitsForAFullQueue) {
  NotifyInfo n;
  auto q = std::make_shared<NotificationQueue>(1);
  n.RegisterNotificationChannel(q);
  Rows rows;
  n.Notify(RowBatch{{rows[1]}});
  // The first batch fills the only slot, so this send needs a thread of its own: on the test's
  // thread it would block before reaching Receive.
  std::thread sender([&] { n.Notify(RowBatch{{rows[2]}}); });
  auto first = q->Receive();
  auto second = q->Receive();
  // Joined before the ASSERT, which returns from the test on failure; destroying a thread that is
  // still joinable would end the process.
  sender.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::get<RowBatch>(*first).rows.at(0), rows[1]);
  EXPECT_EQ(std::get<RowBatch>(*second).rows.at(0), rows[2]);
}

}  // namespace
}  // namespace quor::client_backend

namespace quor::client_backend {
namespace {

TEST(SendNotice, NeverWaitsAndWarnsAtEveryFurther1024) {
  testing::LogCapture log(testing::CaptureSink::Form::kBody);
  NotificationQueue queue(SIZE_MAX);
  const std::string warning = "warning: notification queue: ";
  for (int i = 0; i < 3000; ++i) {
    Notification item = NotifyEvent{1, "notifier start"};
    ASSERT_EQ(SendNotice(queue, item), SendStatus::kSent);
    // i is 1022 on the 1023rd send, the last one before the first threshold.
    if (i == 1022) EXPECT_EQ(log.sink().Count(warning), 0);
  }
  EXPECT_EQ(log.sink().Count(warning + "1024 items waiting for the front end"), 1);
  EXPECT_EQ(log.sink().Count(warning + "2048 items waiting for the front end"), 1);
  // Nothing is received, so the backlog equals the sends so far: 3000 passes 1024 and 2048 but not
  // 3072, hence exactly two warnings.
  EXPECT_EQ(log.sink().Count(warning), 2);
  EXPECT_EQ(queue.size(), 3000u) << "order and items kept";
}

}  // namespace
}  // namespace quor::client_backend
