#pragma once

// NotifyInfo: the store's registered notification queues and the row batch.
//
// Each row that the open write inserts is queued here (queueNotification); after the
// write's COMMIT the whole list leaves as one RowBatch to every registered queue, in
// registration order, and a new list starts. A write that stored nothing sends nothing; a
// write whose COMMIT failed sends nothing either, since its rows are not in the database.
// Notify sends any other notice to the same queues; the application core and the update
// checker send their notices through it.
//
// The queues carry a Notification: a variant of the row batch and every notice type, so
// that a reader handles each item with one exhaustive std::visit and the compiler names
// any alternative it forgot. Sending waits until each queue has room, so a receiver that
// stops reading eventually stops the store.

#include "quorapp/client_backend/txmanager/notices.h"
#include "quorapp/client_backend/txmanager/sequencer_commands.h"
#include "quorlib/chan/channel.h"

#include <memory>
#include <mutex>
#include <variant>
#include <vector>

namespace quor::client_backend {

// The common interface of the store's row types (defined with them).
class Row;

// The rows one committed write inserted, in insert order. Every receiver gets its own copy
// of the list; the rows themselves are shared.
struct RowBatch {
  std::vector<std::shared_ptr<Row>> rows;
};

// One item of a notification queue. A new kind of notice is a plain struct declared in
// this package or below it, added here as one more alternative; every reader's visit then
// fails to compile until it handles it. The sequencer's commands ride on the same queues
// (sequencer_commands.h); only the sequencer reads them.
using Notification =
    std::variant<RowBatch, StartDivertCmd, EndDivertCmd, StartNotificationsCmd,
                 EndNotificationsCmd, NotifyEvent, NotifyError, UploadStartNotifyEvent,
                 UploadErrorNotifyEvent, UploadProgressNotifyEvent, UploadCompleteNotifyEvent,
                 UploadCancelNotifyEvent, DownloadStartNotifyEvent, DownloadErrorNotifyEvent,
                 DownloadProgressNotifyEvent, DownloadCompleteNotifyEvent,
                 DownloadCancelNotifyEvent, LDAPBindRequestEvent>;
using NotificationQueue = Channel<Notification>;

// The backlog at which, and at every further multiple of which, SendNotice warns.
inline constexpr size_t kNotificationBacklogStep = 1024;

// Sends `item` to `queue` (waiting for room only in a bounded queue; an account's
// notification queue has no fixed capacity, so its senders never wait for the front end)
// and logs "warning: notification queue: %d items waiting for the front end" each time the
// backlog reaches a further multiple of kNotificationBacklogStep. The send's status.
SendStatus SendNotice(NotificationQueue& queue, Notification& item, std::stop_token stop = {});

class NotifyInfo {
 public:
  NotifyInfo() = default;
  NotifyInfo(const NotifyInfo&) = delete;
  NotifyInfo& operator=(const NotifyInfo&) = delete;

  // Adds a queue that receives every row batch and every Notify value from now on. Any
  // thread; normally called while the account starts, before any write.
  void RegisterNotificationChannel(std::shared_ptr<NotificationQueue> queue);

  // Sends `value` to every registered queue in registration order, waiting on each. A
  // queue that has been closed is skipped. Any thread, also while a batch is being sent.
  void Notify(const Notification& value);

  // Appends a row inserted by the open write (logs "backend: queing notification"). Called
  // by the one writing task while its write is open.
  void queueNotification(std::shared_ptr<Row> row);

  // After a COMMIT, on the manager's task: logs "backend: Sending %d notifications to %d
  // channels" and, when at least one row waits, sends them as one RowBatch to every queue;
  // then starts a new list.
  void sendQueuedNotifications();
  // The same in two steps: the rows waiting, taken (a new list starts), and later their
  // sending (logged as above; nothing is sent for no rows).
  std::vector<std::shared_ptr<Row>> takeQueued();
  void sendRows(std::vector<std::shared_ptr<Row>> rows);

  // After a failed COMMIT or at the roll-back close of a write, on the manager's task: drops
  // the rows waiting and those set aside (setAsideQueued) and returns them, set-aside ones
  // first, so the store can forget what it cached of them.
  std::vector<std::shared_ptr<Row>> discardQueuedNotifications();

  // When the open write discards what it stored (WriteTx::Discard), on the writing task:
  // moves the rows waiting aside; they are not sent, and stay until the write's close
  // forgets them (takeSetAside, discardQueuedNotifications). Returns how many were moved.
  size_t setAsideQueued();
  // After a COMMIT, on the manager's task: the rows set aside, taken.
  std::vector<std::shared_ptr<Row>> takeSetAside();

  // Rows waiting for the commit of the open write.
  size_t queued() const;

  // Takes the rows queued after the first `mark` ones out of the list and returns them, in
  // insert order: rows of the open write that it has undone. Called by the writing task.
  std::vector<std::shared_ptr<Row>> takeBackQueuedAfter(size_t mark);

 private:
  std::vector<std::shared_ptr<NotificationQueue>> Queues() const;

  mutable std::mutex mu_;  // guards queues_ and rows_ (never held while sending)
  std::vector<std::shared_ptr<NotificationQueue>> queues_;
  std::vector<std::shared_ptr<Row>> rows_;
  std::vector<std::shared_ptr<Row>> setAside_;  // rows the open write discarded
};

}  // namespace quor::client_backend
