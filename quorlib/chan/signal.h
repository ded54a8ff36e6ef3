#pragma once

// Signal: a close-once flag that any thread may test or wait on, the toolkit's equivalent
// of a channel that is only ever closed (a halt, a "done", a "stopped" notice).
//
// A Signal is a std::stop_source: Close() requests stop, Token() hands out std::stop_token
// values that every wait of the toolkit (and std::jthread, std::condition_variable_any)
// understands. Watchers keep tokens, not references to the Signal, so a watcher may outlive
// the owner of the Signal.
//
// WaitAny blocks on several tokens and a deadline at once and says which ended the wait.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace quor {

// The absent deadline: waits with it never time out.
inline constexpr std::chrono::steady_clock::time_point kNoDeadline =
    std::chrono::steady_clock::time_point::max();

namespace chan_detail {

// While alive, notifies `cv` (after passing through `mu`, so that a waiter that has just
// checked its condition under `mu` cannot miss the wake-up) whenever one of `tokens` is
// stopped. A token that is already stopped notifies at once, from the constructor.
//
// Construct it BEFORE locking `mu` and destroy it AFTER unlocking `mu`: a callback takes
// `mu`, and destroying a callback waits for a run of it on another thread to finish.
class WakeOnStop {
 public:
  WakeOnStop(std::span<const std::stop_token> tokens, std::mutex& mu,
             std::condition_variable_any& cv) {
    callbacks_.reserve(tokens.size());
    for (const std::stop_token& t : tokens) {
      if (t.stop_possible()) callbacks_.push_back(std::make_unique<Callback>(t, Notify{&mu, &cv}));
    }
  }
  WakeOnStop(const WakeOnStop&) = delete;
  WakeOnStop& operator=(const WakeOnStop&) = delete;

 private:
  struct Notify {
    std::mutex* mu;
    std::condition_variable_any* cv;
    void operator()() const {
      { std::lock_guard lock(*mu); }
      cv->notify_all();
    }
  };
  using Callback = std::stop_callback<Notify>;
  std::vector<std::unique_ptr<Callback>> callbacks_;
};

// The index of the first stopped token of `tokens`, if any.
inline std::optional<size_t> FirstStopped(std::span<const std::stop_token> tokens) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].stop_requested()) return i;
  }
  return std::nullopt;
}

// Waits on `cv` under `lock` until `ready()` or the deadline; returns ready().
template <class Lock, class Pred>
bool WaitUntil(std::condition_variable_any& cv, Lock& lock,
               std::chrono::steady_clock::time_point deadline, Pred ready) {
  if (deadline == kNoDeadline) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_until(lock, deadline, ready);
}

}  // namespace chan_detail

// Blocks until one of `tokens` is stopped or `deadline` passes. Returns the lowest index
// among the stopped tokens, or nullopt when the deadline passed first. Returns at once when
// a token is already stopped. Tokens without a stop state (default-constructed) never fire.
inline std::optional<size_t> WaitAny(std::span<const std::stop_token> tokens,
                                     std::chrono::steady_clock::time_point deadline = kNoDeadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  chan_detail::WakeOnStop wake(tokens, mu, cv);
  std::optional<size_t> fired;
  {
    std::unique_lock lock(mu);
    chan_detail::WaitUntil(cv, lock, deadline,
                           [&] { return (fired = chan_detail::FirstStopped(tokens)).has_value(); });
  }
  return fired;
}
inline std::optional<size_t> WaitAny(std::initializer_list<std::stop_token> tokens,
                                     std::chrono::steady_clock::time_point deadline = kNoDeadline) {
  return WaitAny(std::span<const std::stop_token>(tokens.begin(), tokens.size()), deadline);
}

// How a wait on a Signal ended.
enum class SignalWait { kClosed, kStopped, kDeadline };

// A close-once signal. Close, Closed, Token and the waits may be called from any thread at
// the same time. Not copyable: share it by reference or hand out its tokens.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Closes the signal and wakes every waiter. True for the one call that closed it, false
  // when it was closed already (closing twice is harmless).
  bool Close() { return source_.request_stop(); }
  // True once Close has been called.
  bool Closed() const { return source_.stop_requested(); }
  // A token that is stopped when this signal closes; valid after the Signal is gone.
  std::stop_token Token() const { return source_.get_token(); }

  // Blocks until the signal closes (kClosed), `stop` is requested (kStopped) or the
  // deadline passes (kDeadline). When several hold, the first in that order is reported.
  SignalWait Wait(std::stop_token stop = {},
                  std::chrono::steady_clock::time_point deadline = kNoDeadline) const {
    std::optional<size_t> fired = WaitAny({Token(), std::move(stop)}, deadline);
    if (!fired) return SignalWait::kDeadline;
    return *fired == 0 ? SignalWait::kClosed : SignalWait::kStopped;
  }

 private:
  std::stop_source source_;
};

}  // namespace quor
