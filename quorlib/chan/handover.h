#pragma once

// Handover<T>: a capacity-0 channel (a rendezvous). Send returns only once a receiver has
// taken the value, so a sender knows its value has been picked up, not merely queued.
//
// - Send blocks until a receiver takes the value (kSent), the hand-over is closed
//   (kClosed) or the sender's stop token is requested (kStopped). On anything but kSent
//   the value is given back to the caller unmoved-from: a value is either taken by exactly
//   one receiver or stays with its sender, never both, never neither.
// - Receive blocks until a sender offers a value; nullopt once closed or when the stop
//   token is requested. ReceiveOrWake also wakes on given signals and a deadline.
// - Close is idempotent; after it every Send and Receive fails at once. Values offered but
//   not yet taken go back to their senders.
//
// Several senders may wait at once; they hand over one at a time, in no fixed order. All
// operations may be called from any thread at the same time.

#include "quorlib/chan/channel.h"
#include "quorlib/chan/signal.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>

namespace quor {

template <class T>
class Handover {
 public:
  Handover() = default;
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  // Offers `value` and waits until a receiver has taken it. See the header comment.
  SendStatus Send(T& value, std::stop_token stop = {}) {
    chan_detail::WakeOnStop wake({&stop, 1}, mu_, cv_);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !slot_ || stop.stop_requested(); });
    if (closed_) return SendStatus::kClosed;
    if (slot_ || stop.stop_requested()) return SendStatus::kStopped;
    slot_.emplace(std::move(value));
    const uint64_t ticket = ++offered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket || closed_ || stop.stop_requested(); });
    if (taken_ >= ticket) return SendStatus::kSent;
    // Not taken: the slot still holds this sender's value (only receivers empty it, and
    // they mark it taken). Take it back and let the next sender in.
    value = std::move(*slot_);
    slot_.reset();
    cv_.notify_all();
    return closed_ ? SendStatus::kClosed : SendStatus::kStopped;
  }
  SendStatus Send(T&& value, std::stop_token stop = {}) { return Send(value, std::move(stop)); }

  // Waits for a value; nullopt once closed or when `stop` is requested.
  std::optional<T> Receive(std::stop_token stop = {}) {
    Received<T> r = ReceiveOrWake({stop});
    return std::move(r.value);
  }

  // Waits for a value, one of `signals`, the close, or `deadline`. A value on offer wins
  // over a signal; a close wins over everything (no value is taken after Close).
  Received<T> ReceiveOrWake(std::span<const std::stop_token> signals,
                            std::chrono::steady_clock::time_point deadline = kNoDeadline) {
    chan_detail::WakeOnStop wake(signals, mu_, cv_);
    std::unique_lock lock(mu_);
    chan_detail::WaitUntil(cv_, lock, deadline, [&] {
      return closed_ || slot_.has_value() || chan_detail::FirstStopped(signals).has_value();
    });
    if (closed_) return {Woke::kClosed, std::nullopt, 0};
    if (slot_) {
      Received<T> r{Woke::kValue, std::move(slot_), 0};
      slot_.reset();
      taken_ = offered_;
      cv_.notify_all();
      return r;
    }
    if (auto fired = chan_detail::FirstStopped(signals))
      return {Woke::kSignal, std::nullopt, *fired};
    return {Woke::kDeadline, std::nullopt, 0};
  }
  Received<T> ReceiveOrWake(std::initializer_list<std::stop_token> signals,
                            std::chrono::steady_clock::time_point deadline = kNoDeadline) {
    return ReceiveOrWake(std::span<const std::stop_token>(signals.begin(), signals.size()),
                         deadline);
  }

  // Closes the hand-over and wakes every sender and receiver. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;  // guards slot_, offered_, taken_ and closed_
  std::condition_variable_any cv_;  // every state change; senders and receivers both wait on it
  std::optional<T> slot_;  // the value on offer, at most one at a time
  uint64_t offered_ = 0;   // ticket of the latest value put into the slot
  uint64_t taken_ = 0;     // ticket of the latest value a receiver took
  bool closed_ = false;
};

}  // namespace quor
