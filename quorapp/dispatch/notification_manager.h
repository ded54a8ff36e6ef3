#pragma once

// The notification manager: one task ("notificationManager") that runs local writes with
// both the remote request manager and the local request pool paused. No operation puts
// one yet; the manager runs from StartDispatcher like the other two.
//
// Pause ends the task once it is between notifications and Start starts a new one, as
// for the remote request manager but without retry state. On halt the task ends and the
// notifications still queued are dropped (they have no caller waiting).

#include <memory>
#include <stop_token>

#include "quorapp/dispatch/remote_request_manager.h"
#include "quorapp/dispatch/request_pool.h"
#include "quorapp/dispatch/requests.h"

namespace quor::dispatch {

class NotificationManager {
 public:
  virtual ~NotificationManager() = default;
  // Ends the task between notifications; returns once it has ended.
  virtual void Pause() = 0;
  // Queues `notification` (logs "debug: NotificationManager: Put: <name>"), waiting only
  // while 64 wait. Dropped after halt.
  virtual void Put(std::unique_ptr<Notification> notification) = 0;
  // Starts the task.
  virtual void Start() = 0;
};

inline constexpr size_t kNotificationQueueCapacity = 64;

// A manager whose task ends when `halt` is stopped and pauses `remote` and `pool` around
// each notification's LocalWrite. Made without a task: Start starts it. `pool` and
// `remote` must outlive it. Destroy it only after `halt` has been stopped.
std::unique_ptr<NotificationManager> NewNotificationManager(std::stop_token halt,
                                                            std::shared_ptr<const DispatcherInternal> internal,
                                                            LocalRequestPool& pool, RemoteRequestManager& remote);

}  // namespace quor::dispatch
