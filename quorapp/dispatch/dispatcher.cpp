/*
 * Builds an account's three components and ends them. The pool is made first, then the remote
 * manager, then the notification manager, because each takes references to those before it;
 * destruction runs in reverse. All watch one stop token, which either the account's halt or the
 * destructor trips.
 */
#include "quorapp/dispatch/dispatcher.h"

#include <utility>

#include "quorlib/quorlog/log.h"

namespace quor::dispatch {

Dispatcher::Dispatcher(std::stop_token halt) : stop_{std::move(halt), gone_.Token()} {}

Dispatcher::~Dispatcher() {
  // Comes before the resets, so that tasks still waiting see the stop and can be joined.
  gone_.Close();
  // The notification manager first: it may hold the other two paused.
  notifications_.reset();
  remote_.reset();
  pool_.reset();
}

std::unique_ptr<Dispatcher> StartDispatcher(std::stop_token halt, std::shared_ptr<const DispatcherInternal> internal,
                                            std::shared_ptr<Clock> clock) {
  quorlog::Logf("debug: %s: starts", "StartDispatcher");
  std::unique_ptr<Dispatcher> d(new Dispatcher(std::move(halt)));
  const std::stop_token stop = d->stop_.Token();
  d->pool_ = NewRequestPool(stop, internal);

  quorlog::Logf("debug: %s: starting RemoteRequestManager", "startRemoteRequestManager");
  d->remote_ = NewRemoteRequestManager(stop, internal, *d->pool_, std::move(clock));
  d->remote_->Start();

  d->notifications_ = NewNotificationManager(stop, internal, *d->pool_, *d->remote_);
  d->notifications_->Start();

  d->pool_->Start();
  quorlog::Logf("debug: %s: ends", "StartDispatcher");
  return d;
}

}  // namespace quor::dispatch
