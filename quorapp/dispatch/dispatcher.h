#pragma once

// The per-account dispatcher: the local request pool, the remote request manager and the
// notification manager of one open account, started together by StartDispatcher and
// ended together by the account's halt signal.
//
// The application object keeps the Dispatcher for the life of the account and puts each
// operation's request record into the pool (local queries) or the remote manager (remote
// changes); the caller then waits for the record's one reply.

#include <memory>
#include <stop_token>

#include "quorapp/dispatch/notification_manager.h"
#include "quorapp/dispatch/remote_request_manager.h"
#include "quorapp/dispatch/request_pool.h"
#include "quorapp/dispatch/requests.h"
#include "quorlib/chan/any_of.h"
#include "quorlib/chan/clock.h"
#include "quorlib/chan/signal.h"

namespace quor::dispatch {

class Dispatcher {
 public:
  // Ends every task of the dispatcher as halt does (requests not run are answered with
  // quorapperr::Halting; running ones finish) and joins them.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  LocalRequestPool& localRequestPool() { return *pool_; }
  RemoteRequestManager& remoteRequestManager() { return *remote_; }
  NotificationManager& notificationManager() { return *notifications_; }

 private:
  friend std::unique_ptr<Dispatcher> StartDispatcher(std::stop_token, std::shared_ptr<const DispatcherInternal>,
                                                     std::shared_ptr<Clock>);
  explicit Dispatcher(std::stop_token halt);

  Signal gone_;  // closed by the destructor
  AnyOf stop_;   // the account's halt or gone_: what the tasks watch
  std::unique_ptr<LocalRequestPool> pool_;
  std::unique_ptr<RemoteRequestManager> remote_;
  std::unique_ptr<NotificationManager> notifications_;
};

// Starts the dispatcher of the account described by `internal` (logs "debug:
// StartDispatcher: starts" and "... ends"): the pool, the remote manager (its retry waits
// on `clock`) and the notification manager, whose tasks run until `halt` is stopped or
// the Dispatcher is destroyed.
std::unique_ptr<Dispatcher> StartDispatcher(std::stop_token halt, std::shared_ptr<const DispatcherInternal> internal,
                                            std::shared_ptr<Clock> clock);

}  // namespace quor::dispatch
