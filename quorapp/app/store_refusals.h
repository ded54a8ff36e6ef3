#pragma once

// StoreRefusals: whether the open account's store is refusing events that the server
// already holds. The long-poll notifier notes every poll reply whose events the store
// refused, and every reply whose events it committed (a write of the reply's new delta
// that fails after that refuses nothing: the store holds the events); a send or a creation
// notes a bucket the server accepted and the store then refused (StoreAccepted; the poll
// brings it again). A refusal stands until the poll next commits a reply's events. A send
// answered 409 waits for the poll to store the end of the chain, which cannot happen while
// a refusal stands, so it stops with the store's error.
// One per application object; safe to use from any task.

#include "quorlib/quorerr/error.h"

#include <mutex>
#include <optional>

namespace quor::quorapp {

class StoreRefusals {
 public:
  // The store refused events the server holds, with `err`.
  void Refused(const Error& err) {
    std::lock_guard lock(mu_);
    standing_ = err;
  }
  // The long poll committed a reply's events: what was refused before has come again and
  // is stored.
  void Stored() {
    std::lock_guard lock(mu_);
    standing_.reset();
  }
  // The last refusal, while no reply has been stored since; nullopt otherwise.
  std::optional<Error> Standing() const {
    std::lock_guard lock(mu_);
    return standing_;
  }

 private:
  mutable std::mutex mu_;             // guards standing_
  std::optional<Error> standing_;
};

}  // namespace quor::quorapp
