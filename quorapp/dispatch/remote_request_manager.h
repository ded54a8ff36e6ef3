#pragma once

// The remote request manager: one task ("remoteRequestManager") that runs the account's
// remote requests one at a time, in the order of Put, from a queue of 64 places, so that
// the remote changes of one account never overlap.
//
// A 503 reply makes the manager retry the same request after a wait that grows by each
// reply's step (its Retry-After seconds, else 10 s) until the 9th retry and then stays,
// for ever, until another reply comes or the account halts; meanwhile later requests wait
// in the queue. Waits are timers of the Clock the manager is given.
//
// Pause ends the task once it is between requests (or waiting for a retry) and keeps its
// retry state; Start starts a new task with that state, so a pending retry survives a
// pause with its count and wait, and a timer that fired during the pause makes the retry
// due at once. Pause and Start are called in pairs by one task at a time.
//
// On halt the task ends, the queue is closed, and the request waiting for a retry and
// every request still queued, or put later, is answered with quorapperr::Halting through
// RemoteRequest::ServerError. A request in progress finishes. Pause of a manager whose task
// has ended returns at once.

#include <memory>
#include <stop_token>

#include "quorapp/dispatch/request_pool.h"
#include "quorapp/dispatch/requests.h"
#include "quorlib/chan/clock.h"

namespace quor::dispatch {

class RemoteRequestManager {
 public:
  virtual ~RemoteRequestManager() = default;
  // Ends the task between requests, keeping its retry state; returns once it has ended.
  virtual void Pause() = 0;
  // Queues `request` (logs "debug: RemoteRequestManager: Put: <name>"), waiting only while
  // 64 requests wait. The manager owns it from now on; after halt it is answered at once.
  virtual void Put(std::unique_ptr<RemoteRequest> request) = 0;
  // Starts the task with the retry state kept by the last Pause.
  virtual void Start() = 0;
};

// The queue's capacity, and the retry count from which the wait stops growing.
inline constexpr size_t kRemoteRequestQueueCapacity = 64;
inline constexpr int kRetryWaitStopsGrowingAt = 10;

// A manager whose task ends when `halt` is stopped, which pauses `pool` around every
// LocalWrite and waits on `clock`. Made without a task: Start starts it. `pool` must
// outlive the manager. Destroy it only after `halt` has been stopped: the destructor joins
// the task and answers what is left.
std::unique_ptr<RemoteRequestManager> NewRemoteRequestManager(std::stop_token halt,
                                                              std::shared_ptr<const DispatcherInternal> internal,
                                                              LocalRequestPool& pool, std::shared_ptr<Clock> clock);

}  // namespace quor::dispatch
