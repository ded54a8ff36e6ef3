#pragma once

// A set-up that runs once per object and remembers its outcome, failure included: later
// callers get the same value or the same error, and never run the set-up again.

#include "quorlib/quorerr/error.h"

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
    std::lock_guard lock(mu_);
    if (!outcome_) {
      try {
        outcome_.emplace(std::forward<Make>(make)());
      } catch (const std::exception& e) {
        outcome_.emplace(Fail(Sprintf("set-up failed: %s", e.what())));
      }
    }
    return *outcome_;
  }

 private:
  std::mutex mu_;
  std::optional<Result<T>> outcome_;  // guarded by mu_; never changes once set
};

}  // namespace quor::quorapphttp
