#pragma once

// The local request pool: three members ("pool-001" to "pool-003") that run local requests
// from one queue of 1024 places.
//
// Pause and Start work as a gate rather than ending and starting the members: Pause closes
// the gate and returns once no member runs a request (each finishes the one it runs);
// requests queued meanwhile, and one a member took just as the gate closed, wait until
// Start opens it again (pairs may nest: the gate opens with the last Start). The first
// Start also starts the members, which then live until halt. So a remote request's LocalWrite, run between Pause and Start, never overlaps a
// local request.
//
// On halt the members end, the queue is closed, and every request still queued, or put
// later, is answered with quorapperr::Halting through LocalRequest::Refuse; a request that
// is running finishes. No operation waits after halt except Pause, for running requests.

#include <memory>
#include <stop_token>

#include "quorapp/dispatch/requests.h"

namespace quor::dispatch {

class LocalRequestPool {
 public:
  virtual ~LocalRequestPool() = default;
  // Closes the gate and waits until no member runs a request. Paired with Start on the
  // same task.
  virtual void Pause() = 0;
  // Queues `request`, waiting only while 1024 requests wait. The pool owns it from now on;
  // after halt it is refused at once.
  virtual void Put(std::unique_ptr<LocalRequest> request) = 0;
  // Opens the gate (the first call also starts the members).
  virtual void Start() = 0;
};

// Pool size and queue capacity.
inline constexpr int kRequestPoolSize = 3;
inline constexpr size_t kRequestPoolQueueCapacity = 1024;

// A pool whose members end when `halt` is stopped. Made closed: the first Start starts the
// members. Destroy it only after `halt` has been stopped: the destructor joins the members
// and refuses what is left in the queue.
std::unique_ptr<LocalRequestPool> NewRequestPool(std::stop_token halt,
                                                 std::shared_ptr<const DispatcherInternal> internal);

}  // namespace quor::dispatch
