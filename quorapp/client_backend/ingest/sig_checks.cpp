/*
 * Checks the signatures of a batch of events, spreading the work over several threads when the
 * batch is large enough. The constructor looks up the authors' key rings and starts the helpers;
 * these and the caller of verdicts() then draw indexes from one shared counter, each writing only
 * the result slot it drew. The lowest failing index is shared too, and events after it may be left
 * unchecked, so results past the first failure are not to be relied on.
 */
#include "quorapp/client_backend/ingest/sig_checks.h"

#include "quorapp/client_backend/ingest/ahead_work.h"
#include "quorlib/events/debug.h"

#include <pthread.h>

#include <algorithm>

namespace quor::client_backend {

SignatureChecks::SignatureChecks(events::Backend& backend,
                                 std::span<const events::Event* const> events, Mode mode)
    : events_(events), ringOf_(events.size(), nullptr), out_(events.size()) {
  // The key rings, looked up once per author on this task (the store's reads stay here).
  for (size_t i = 0; i < events.size(); ++i) {
    const events::Event& e = *events[i];
    if (!e.IsSigned()) continue;
    auto it = rings_.find(e.Header.AuthorHash);
    if (it == rings_.end()) {
      it =
          rings_.emplace(e.Header.AuthorHash, backend.FindAccountKeyRingByHash(e.Header.AuthorHash))
              .first;
    }
    if (!it->second) {
      out_[i] = Fail(it->second.error());
      if (firstFailure_.load() == kNone) firstFailure_.store(i);
    } else {
      ringOf_[i] = it->second->get();
    }
  }

  unsigned tasks = 1;
  if (events.size() >= kParallelSignatureChecks) {
    tasks = std::clamp(usableCores(), 1u, kMaxSignatureTasks);
  }
  // The caller joins the checks once it asks for the verdicts; in the background at least
  // one task checks meanwhile.
  const unsigned helpers = mode == Mode::kInBackground ? std::max(tasks - 1, 1u) : tasks - 1;
  // With 4 tasks and a helping caller, 3 threads start; with 1 task none do, while background mode
  // still starts one.
  for (unsigned t = 0; t < helpers; ++t) {
    helpers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "sigcheck");
      work();
    });
  }
}

SignatureChecks::~SignatureChecks() { join(); }

void SignatureChecks::work() {
  for (size_t i = next_++; i < events_.size(); i = next_++) {
    // A check after the first failure cannot change the outcome.
    if (i > firstFailure_.load()) return;
    if (ringOf_[i] == nullptr) {
      finished_.fetch_add(1, std::memory_order_release);
      continue;
    }
    const events::Event& e = *events_[i];
    events::DebugVerifyf("Verifying signature %s\n", std::string(e.EventType()).c_str());
    out_[i] = ringOf_[i]->VerifySignature(e.PartsAsByteArrays(), e.Footer.Signature);
    if (!out_[i]) {
      // Keeps the minimum: if 7 fails first and then 3, 3 replaces 7; in the other order 7 is
      // dropped. Indexes below the final value are thus never skipped.
      size_t first = firstFailure_.load();
      while (i < first && !firstFailure_.compare_exchange_weak(first, i)) {
      }
    }
    finished_.fetch_add(1, std::memory_order_release);
  }
}

// Clearing the list makes a second call a no-op, as when the destructor runs after verdicts().
void SignatureChecks::join() {
  for (auto& h : helpers_) h.join();
  helpers_.clear();
}

const std::vector<Result<void>>& SignatureChecks::verdicts() {
  if (!done_) {
    work();
    join();
    done_ = true;
  }
  return out_;
}

std::vector<Result<void>> checkSignatures(events::Backend& backend,
                                          std::span<const events::Event* const> events) {
  SignatureChecks checks(backend, events, SignatureChecks::Mode::kCallerHelps);
  // Returned by value: the copy is made before `checks` and the results it owns are destroyed.
  return checks.verdicts();
}

}  // namespace quor::client_backend
