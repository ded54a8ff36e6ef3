#pragma once

// A set-up that runs once per object and remembers its outcome, failure included: later
// callers get the same value or the same error, and never run the set-up again.

#include "quorlib/quorerr/error.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace quor::quorapphttp {

template <class T>
class OnceResult {
 public:
  OnceResult() = default;
  OnceResult(const OnceResult&) = delete;
  OnceResult& operator=(const OnceResult&) = delete;

  // The outcome of `make()` (returning Result<T>), run by the first caller. Concurrent
  // callers wait for it. An exception escaping `make` is remembered as an error too.
  // The reference stays valid as long as the object.
  template <class Make>
  const Result<T>& Get(Make&& make) {
    // Once the outcome is there it never changes: later callers (every request) read it
    // without the lock.
    if (done_.load(std::memory_order_acquire)) return *outcome_;
    std::lock_guard lock(mu_);
    if (!outcome_) {
      try {
        outcome_.emplace(std::forward<Make>(make)());
      } catch (const std::exception& e) {
        outcome_.emplace(Fail(Sprintf("set-up failed: %s", e.what())));
      }
      done_.store(true, std::memory_order_release);
    }
    return *outcome_;
  }

 private:
  std::mutex mu_;
  std::optional<Result<T>> outcome_;  // set under mu_; never changes once set
  std::atomic<bool> done_{false};     // outcome_ is set
};

}  // namespace quor::quorapphttp
