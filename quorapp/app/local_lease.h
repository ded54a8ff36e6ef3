#pragma once

// genericLocalRequest: a lease of one worker of the account's local request pool for the
// length of a call, so that the call runs as one of the account's local requests (waiting
// while the pool is paused for a remote write, and keeping such a pause waiting while it
// runs). The search operations hold one for their whole call.
//
// The lease request goes on the pool like any local request. The worker that runs it hands
// the pool's DispatcherInternal to the caller through a hand-over, then waits only for the
// release. A caller that gives up first (halt) closes the hand-over, so that a worker
// coming to the request later returns at once.

#include "quorapp/dispatch/dispatcher_internal.h"
#include "quorlib/quorerr/error.h"

#include <functional>
#include <string_view>

namespace quor::quorapp {

class quorAppImpl;

struct LocalLease {
  // The leased worker's context; valid until release is called.
  const dispatch::DispatcherInternal* internal = nullptr;
  // Ends the lease: the worker goes back to the pool. Call it exactly once.
  std::function<void()> release;
};

// Puts a lease request named `name` on the account's pool and waits until a worker runs
// it. Fails at once with "<name> failed: no account is open" before an account is open,
// and with quorapperr::Halting after halt or when halt comes while it waits.
Result<LocalLease> genericLocalRequest(quorAppImpl& app, std::string_view name);

}  // namespace quor::quorapp
