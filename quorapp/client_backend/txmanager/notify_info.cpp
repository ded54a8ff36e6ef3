/*
 * Gathers the rows of one open write under a mutex and, once the write has committed, hands them
 * on as a single batch. Rows enter one at a time and leave by being sent, taken back, dropped, or
 * moved to a second list that is not sent. Sends work on a snapshot of the queue list taken under
 * the lock, so a full queue holds up the sender but not tasks that queue rows or register queues
 * meanwhile.
 */
#include "quorapp/client_backend/txmanager/notify_info.h"

#include "quorlib/quorlog/log.h"

#include <iterator>
#include <utility>

namespace quor::client_backend {

void NotifyInfo::RegisterNotificationChannel(std::shared_ptr<NotificationQueue> queue) {
  // A null queue is ignored here, which lets the send loops dereference every entry unchecked.
  if (!queue) return;
  std::lock_guard lock(mu_);
  queues_.push_back(std::move(queue));
}

std::vector<std::shared_ptr<NotificationQueue>> NotifyInfo::Queues() const {
  std::lock_guard lock(mu_);
  return queues_;
}

void NotifyInfo::Notify(const Notification& value) {
  for (const auto& queue : Queues()) {
    // A fresh copy for each queue, so nothing Send does to its argument reaches the next queue or
    // the caller's value.
    Notification copy = value;
    if (queue->Send(copy) != SendStatus::kSent) {
      quorlog::Log("warning: backend: a notification queue is closed; value dropped");
    }
  }
}

void NotifyInfo::queueNotification(std::shared_ptr<Row> row) {
  quorlog::Log("backend: queing notification");
  std::lock_guard lock(mu_);
  rows_.push_back(std::move(row));
}

// A row queued after the take lands in the new list and waits for the next batch.
void NotifyInfo::sendQueuedNotifications() { sendRows(takeQueued()); }

std::vector<std::shared_ptr<Row>> NotifyInfo::takeQueued() {
  std::vector<std::shared_ptr<Row>> rows;
  std::lock_guard lock(mu_);
  rows.swap(rows_);
  return rows;
}

void NotifyInfo::sendRows(std::vector<std::shared_ptr<Row>> rows) {
  const std::vector<std::shared_ptr<NotificationQueue>> queues = Queues();
  // Logged before the early return and before rows is moved from, so an empty commit still shows
  // as 0 notifications.
  quorlog::Logf("backend: Sending %d notifications to %d channels", static_cast<int>(rows.size()),
                static_cast<int>(queues.size()));
  if (rows.empty()) return;
  const RowBatch batch{std::move(rows)};
  for (const auto& queue : queues) {
    Notification value = batch;
    if (queue->Send(value) != SendStatus::kSent) {
      quorlog::Log("warning: backend: a notification queue is closed; row batch dropped");
    }
  }
}

std::vector<std::shared_ptr<Row>> NotifyInfo::discardQueuedNotifications() {
  std::vector<std::shared_ptr<Row>> rows;
  {
    std::lock_guard lock(mu_);
    // The swap into an empty vector puts the set-aside rows in front: {a, b} set aside and {c}
    // waiting give {a, b, c}.
    rows.swap(setAside_);
    rows.insert(rows.end(), std::make_move_iterator(rows_.begin()),
                std::make_move_iterator(rows_.end()));
    rows_.clear();
  }
  if (!rows.empty()) {
    quorlog::Logf("backend: COMMIT failed; dropping %d notifications",
                  static_cast<int>(rows.size()));
  }
  return rows;
}

size_t NotifyInfo::setAsideQueued() {
  std::lock_guard lock(mu_);
  // Counted before the clear, and only this call's rows, not those set aside earlier.
  const size_t n = rows_.size();
  setAside_.insert(setAside_.end(), std::make_move_iterator(rows_.begin()),
                   std::make_move_iterator(rows_.end()));
  // Moving from the elements leaves null pointers in the list; without the clear they would still
  // count as waiting rows.
  rows_.clear();
  return n;
}

std::vector<std::shared_ptr<Row>> NotifyInfo::takeSetAside() {
  std::vector<std::shared_ptr<Row>> rows;
  std::lock_guard lock(mu_);
  rows.swap(setAside_);
  return rows;
}

std::vector<std::shared_ptr<Row>> NotifyInfo::takeBackQueuedAfter(size_t mark) {
  std::lock_guard lock(mu_);
  // Keeps begin() + mark inside the list. With 5 rows, mark 3 returns the last two and keeps
  // three; mark 5 returns none.
  if (mark >= rows_.size()) return {};
  std::vector<std::shared_ptr<Row>> out(std::make_move_iterator(rows_.begin() + mark),
                                        std::make_move_iterator(rows_.end()));
  rows_.resize(mark);
  return out;
}

size_t NotifyInfo::queued() const {
  std::lock_guard lock(mu_);
  return rows_.size();
}

SendStatus SendNotice(NotificationQueue& queue, Notification& item, std::stop_token stop) {
  const SendStatus status = queue.Send(item, std::move(stop));
  if (status == SendStatus::kSent) {
    const size_t waiting = queue.size();
    // Zero is a multiple of every step, so without the first test a queue already drained by its
    // reader would warn.
    if (waiting != 0 && waiting % kNotificationBacklogStep == 0) {
      quorlog::Logf("warning: notification queue: %d items waiting for the front end",
                    static_cast<int>(waiting));
    }
  }
  return status;
}

}  // namespace quor::client_backend
