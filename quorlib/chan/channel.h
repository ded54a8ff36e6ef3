#pragma once

// Channel<T>: the one queue type of the code base. A bounded, closeable, multi-producer
// multi-consumer FIFO between threads.
//
// - Send blocks while the channel is full; it fails once the channel is closed, or when
//   the caller's stop token is triggered while it waits for room. A value that was not
//   sent stays with the caller.
// - Receive blocks while the channel is empty and open; it returns nullopt once the
//   channel is closed and drained, or when the stop token is triggered (or the deadline
//   passes) while it waits. Values sent before Close are still delivered after it.
// - PutBack returns a received value to the head of the queue, for a receiver that could
//   not deliver it: it never waits and may pass the capacity.
// - Close is idempotent and wakes every waiter.
// - ReceiveOrWake also wakes on given signals (stop tokens) and a deadline, and says which
//   of them ended the wait.
// Capacity 0 is taken as 1 (every queue of the system has room for at least one value); a
// capacity-0 hand-over, where the sender waits until a receiver has taken the value, is
// Handover<T> (handover.h).
//
// All operations may be called from any thread at the same time.

#include "quorlib/chan/signal.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>

namespace quor {

enum class SendStatus { kSent, kClosed, kStopped, kFull };

// What ended a ReceiveOrWake.
enum class Woke {
  kValue,     // a value was received
  kSignal,    // one of the given signals fired (its index is in `signal`)
  kClosed,    // the queue is closed and nothing is left to receive
  kDeadline,  // the deadline passed
};

// The outcome of a ReceiveOrWake: `value` is set exactly when `woke` is kValue; `signal` is
// the index of the signal that fired when `woke` is kSignal.
template <class T>
struct Received {
  Woke woke = Woke::kDeadline;
  std::optional<T> value;
  size_t signal = 0;
};

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until there is room, the channel is closed or `stop` is requested. On
  // anything but kSent, `value` is left unmoved.
  SendStatus Send(T& value, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return SendStatus::kClosed;
    if (items_.size() >= capacity_) return SendStatus::kStopped;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return SendStatus::kSent;
  }
  SendStatus Send(T&& value, std::stop_token stop = {}) { return Send(value, std::move(stop)); }

  // Never blocks: kFull when there is no room.
  SendStatus TrySend(T& value) {
    std::lock_guard lock(mu_);
    if (closed_) return SendStatus::kClosed;
    if (items_.size() >= capacity_) return SendStatus::kFull;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return SendStatus::kSent;
  }
  SendStatus TrySend(T&& value) { return TrySend(value); }

  // Blocks until a value arrives; nullopt when closed and drained, or when `stop` is requested.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, stop, [&] { return !items_.empty() || closed_; });
    if (stop.stop_requested() && items_.empty()) return std::nullopt;
    return PopLocked();
  }

  // As Receive, giving up at `deadline`.
  template <class Clock, class Duration>
  std::optional<T> ReceiveUntil(std::chrono::time_point<Clock, Duration> deadline,
                                std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    not_empty_.wait_until(lock, stop, deadline, [&] { return !items_.empty() || closed_; });
    return PopLocked();
  }

  // Blocks until a value arrives, one of `signals` is stopped, the channel is closed and
  // drained, or `deadline` passes. When several hold at once, a waiting value wins, then the
  // signals (the lowest index first), then the close, then the deadline: a value that is
  // there is never left behind because a signal fired at the same time.
  Received<T> ReceiveOrWake(std::span<const std::stop_token> signals,
                            std::chrono::steady_clock::time_point deadline = kNoDeadline) {
    chan_detail::WakeOnStop wake(signals, mu_, not_empty_);
    std::unique_lock lock(mu_);
    std::optional<size_t> fired;
    chan_detail::WaitUntil(not_empty_, lock, deadline, [&] {
      return !items_.empty() || closed_ || (fired = chan_detail::FirstStopped(signals)).has_value();
    });
    if (!items_.empty()) return {Woke::kValue, PopLocked(), 0};
    if ((fired = chan_detail::FirstStopped(signals))) return {Woke::kSignal, std::nullopt, *fired};
    if (closed_) return {Woke::kClosed, std::nullopt, 0};
    return {Woke::kDeadline, std::nullopt, 0};
  }
  Received<T> ReceiveOrWake(std::initializer_list<std::stop_token> signals,
                            std::chrono::steady_clock::time_point deadline = kNoDeadline) {
    return ReceiveOrWake(std::span<const std::stop_token>(signals.begin(), signals.size()),
                         deadline);
  }

  // Puts `value` back at the head of the queue, so that the next receiver gets it before
  // anything sent since: for a receiver that took a value and could not deliver it. Never
  // waits and ignores the capacity (the room it had is what it gives back); wakes one
  // waiting receiver. A closed channel takes the value too, so that it is still drained.
  void PutBack(T value) {
    std::lock_guard lock(mu_);
    items_.push_front(std::move(value));
    not_empty_.notify_one();
  }

  // Never blocks.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // True when closed and nothing is left to receive.
  bool drained() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }
  const size_t capacity_;
  mutable std::mutex mu_;  // guards items_ and closed_
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace quor
