#pragma once

// A blocking call with an upper bound on the wait: the secret service may sit on a request
// for as long as it likes (a locked keyring asks the user to unlock it), and nothing of
// this system may hang behind it.

#include "quorlib/quorerr/error.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace quor::wincred {

// The answer of a call that did not finish within its bound (compare with Is).
extern const Error ErrTimedOut;

// Runs `call` on a thread of its own and waits at most `timeout` for its result.
//
// When the wait runs out, `on_timeout` (if set) is called on the caller's thread, meant to
// make the call give up (cancel it), and the result is an error wrapping ErrTimedOut whose
// text names `what`. The call's thread is then left to finish on its own and its late
// result is dropped: `call` must own everything it uses (capture by value or by shared
// pointer, never references to the caller's stack). An exception thrown by `call` becomes
// its error.
template <class T>
Result<T> RunBounded(std::function<Result<T>()> call, std::chrono::milliseconds timeout,
                     const std::function<void()>& on_timeout, const char* what) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;  // guarded by mu
  };
  auto state = std::make_shared<State>();
  try {
    std::thread([state, call = std::move(call)]() mutable {
      std::optional<Result<T>> r;
      try {
        r.emplace(call());
      } catch (const std::exception& e) {
        r.emplace(Failf("%s threw: %s", "call", e.what()));
      } catch (...) {
        r.emplace(Fail("call threw an unknown exception"));
      }
      std::lock_guard<std::mutex> lock(state->mu);
      state->result = std::move(r);
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Failf("%s: could not start a thread: %s", what, e.what());
  }
  std::unique_lock<std::mutex> lock(state->mu);
  if (!state->cv.wait_for(lock, timeout, [&] { return state->result.has_value(); })) {
    lock.unlock();
    if (on_timeout) on_timeout();
    return Fail(ErrTimedOut.WithText(
        Sprintf("%s: no answer within %lld ms", what, static_cast<long long>(timeout.count()))));
  }
  return std::move(*state->result);
}

}  // namespace quor::wincred
