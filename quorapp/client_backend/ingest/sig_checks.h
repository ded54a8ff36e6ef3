#pragma once

// The signature checks of a batch's messages, spread over a few tasks when there are many:
// each check is an Ed25519 verification that needs nothing of the store once the author's
// key ring is known, so the checks of one batch run side by side, and, while they run, the
// storing task may go on with other work (the container storer stores the batch's messages
// ahead of the verdicts, container_storer.h).

#include "quorlib/events/backend.h"
#include "quorlib/events/event.h"
#include "quorlib/events/views.h"
#include "quorlib/quorerr/error.h"

#include <atomic>
#include <cstddef>
#include <limits>
#include <map>
#include <span>
#include <thread>
#include <vector>

namespace quor::client_backend {

// Below this many checks they run on the caller's task alone.
inline constexpr size_t kParallelSignatureChecks = 64;
// Tasks that check signatures side by side at most.
inline constexpr unsigned kMaxSignatureTasks = 4;

// The checks of one list of events (Event::VerifySignature each), in flight. Made on the
// storing task, which looks up the author key rings through `backend` there (a failed
// lookup is that event's verdict); then the signatures are checked by the caller's task
// inside verdicts() and, when there are at least kParallelSignatureChecks, by tasks started
// here, kMaxSignatureTasks at most in all (fewer when the process may use fewer cores):
// - kCallerHelps: the tasks start beside the caller, who checks from verdicts() on;
// - kInBackground: at least one task starts, so that the checks run while the caller does
//   other work until it asks for the verdicts (and helps with what is left).
// The tasks are named "sigcheck". Once a check has failed, later checks of the list are
// skipped: only the first failure in list order is of use. Used by one task; the events
// and `backend` must outlive it. Destroying it waits for the tasks.
class SignatureChecks {
 public:
  enum class Mode { kCallerHelps, kInBackground };
  SignatureChecks(events::Backend& backend, std::span<const events::Event* const> events,
                  Mode mode);
  ~SignatureChecks();
  SignatureChecks(const SignatureChecks&) = delete;
  SignatureChecks& operator=(const SignatureChecks&) = delete;

  // True once some check has failed (the verdicts may still be incomplete).
  bool failedYet() const { return firstFailure_.load() != kNone; }
  // True once every check has run: verdicts() then no longer waits for a check.
  bool doneYet() const { return finished_.load(std::memory_order_acquire) == events_.size(); }
  // Waits until every check ran (or was skipped after a failure). The verdict of each
  // event in order; every verdict before the first failure is a success, and verdicts
  // after it mean nothing.
  const std::vector<Result<void>>& verdicts();

 private:
  static constexpr size_t kNone = std::numeric_limits<size_t>::max();
  void work();
  void join();

  std::span<const events::Event* const> events_;
  std::map<Bytes, events::ViewResult<events::AccountKeyRing>> rings_;
  std::vector<const events::AccountKeyRing*> ringOf_;
  std::vector<Result<void>> out_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> firstFailure_{kNone};
  std::atomic<size_t> finished_{0};  // checks run (or found without a key ring)
  std::vector<std::thread> helpers_;
  bool done_ = false;
};

// The verdicts of every check of `events`, checked with the caller's help (kCallerHelps).
std::vector<Result<void>> checkSignatures(events::Backend& backend,
                                          std::span<const events::Event* const> events);

}  // namespace quor::client_backend
