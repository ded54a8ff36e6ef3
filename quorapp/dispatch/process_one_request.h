#pragma once

// processOneRequest: one attempt at a remote request, inside a divert phase of the
// account's sequencer.

#include <chrono>
#include <optional>

#include "quorapp/dispatch/request_pool.h"
#include "quorapp/dispatch/requests.h"

namespace quor::dispatch {

// The step a 503 reply without a valid Retry-After adds to the wait.
inline constexpr std::chrono::seconds kDefaultRetryDelay{10};
// The longest step a Retry-After may give; longer values are taken as this one, so that
// the summed wait stays representable.
inline constexpr std::chrono::seconds kMaxRetryStep{100'000'000};

// Runs `request` once on the calling task: StartDivert; LocalRead (false: done);
// TransportRequest (an error: ServerError with it); a 500 reply: ServerError with
// "processOneRequest: <name>: internal server error: <body>"; a 503 reply: nothing more,
// and the retry step is returned (the Retry-After seconds when valid, else
// kDefaultRetryDelay); any other reply: LocalWrite with `pool` paused around it.
// EndDivert on every way out. nullopt when the request is done (it has replied).
std::optional<std::chrono::nanoseconds> processOneRequest(const DispatcherInternal& internal,
                                                          LocalRequestPool& pool, RemoteRequest& request);

}  // namespace quor::dispatch
