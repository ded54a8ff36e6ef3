#pragma once

// The signature checks of a batch's messages, spread over a few tasks when there are many:
// each check is an Ed25519 verification that needs nothing of the store once the author's
// key ring is known, so the checks of one batch run side by side.

#include "quorlib/events/backend.h"
#include "quorlib/events/event.h"
#include "quorlib/quorerr/error.h"

#include <span>
#include <vector>

namespace quor::client_backend {

// Below this many checks they run on the caller's task alone.
inline constexpr size_t kParallelSignatureChecks = 64;
// Tasks that check signatures side by side at most (the caller's among them).
inline constexpr unsigned kMaxSignatureTasks = 4;

// The outcome of Event::VerifySignature for each event, in order: the author key rings are
// looked up through `backend` on the caller's task (a failed lookup is that event's
// outcome), then the signatures are checked, on up to kMaxSignatureTasks tasks (named
// "sigcheck") started and joined here when there are at least kParallelSignatureChecks.
std::vector<Result<void>> checkSignatures(events::Backend& backend,
                                          std::span<const events::Event* const> events);

}  // namespace quor::client_backend
