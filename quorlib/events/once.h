#pragma once

// A result computed at most once and kept, value or error: later calls, also concurrent
// ones, get the same result without computing again. Used for the unwrap result that a
// message part keeps for all copies of its event.

#include "quorlib/quorerr/error.h"

#include <mutex>
#include <optional>

namespace quor::events {

template <class T>
class OnceResult {
 public:
  // The kept result, computing it with `compute()` (returning Result<T>) on the first call.
  template <class F>
  const Result<T>& Get(F&& compute) const {
    std::call_once(once_, [&] { result_.emplace(compute()); });
    return *result_;
  }

 private:
  mutable std::once_flag once_;
  mutable std::optional<Result<T>> result_;
};

}  // namespace quor::events
