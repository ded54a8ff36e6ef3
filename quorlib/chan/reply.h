#pragma once

// A one-shot reply for request records: the requester keeps a ReplyReceiver<T>, the
// request carries the matching ReplySender<T>, and the server answers exactly once.
//
//   auto [sender, receiver] = MakeReply<Answer>();
//   queue.Send(Request{..., std::move(sender)});
//   ReplyWait<Answer> r = receiver.Wait(halt);
//
// - At most one value is delivered: the first Send wins, later ones return false.
// - A sender destroyed without sending abandons the reply: the waiter wakes with
//   kAbandoned instead of waiting forever (a request dropped by a server that quit).
// - The receiver waits with a stop token and a deadline.
// Both ends are move-only and may be used from different threads at the same time.

#include "quorlib/chan/signal.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace quor {

// How a wait for a reply ended.
enum class ReplyStatus {
  kReplied,    // the value is in ReplyWait::value
  kAbandoned,  // no value will come: the sender was dropped unsent, or the value was taken
  kStopped,    // the waiter's stop token was requested; the reply may still come later
  kDeadline,   // the deadline passed; the reply may still come later
};

template <class T>
struct ReplyWait {
  ReplyStatus status = ReplyStatus::kAbandoned;
  std::optional<T> value;  // set exactly when status is kReplied
};

namespace chan_detail {
template <class T>
struct ReplyState {
  std::mutex mu;  // guards value, sent, sender_gone and taken
  std::condition_variable_any cv;
  std::optional<T> value;
  bool sent = false;
  bool sender_gone = false;
  bool taken = false;
};
}  // namespace chan_detail

template <class T>
class ReplyReceiver;

// The answering end. Send delivers the one value; dropping it unsent abandons the reply.
template <class T>
class ReplySender {
 public:
  ReplySender() = default;  // an empty sender: Send returns false
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      Abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { Abandon(); }

  // Delivers `value` to the receiver. True for the first Send; false (and `value` is
  // dropped) when a value was sent already or the sender is empty. Never blocks on the
  // receiver, which need not be waiting or even alive.
  bool Send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mu);
      if (state_->sent) return false;
      state_->value.emplace(std::move(value));
      state_->sent = true;
    }
    // Woken after the lock is given up, so the waiter does not wake only to wait for it;
    // the state outlives the call (this end still holds it).
    state_->cv.notify_all();
    return true;
  }
  // True when this sender can still deliver a value.
  bool pending() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return !state_->sent;
  }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> MakeReply();
  explicit ReplySender(std::shared_ptr<chan_detail::ReplyState<T>> s) : state_(std::move(s)) {}
  void Abandon() {
    if (!state_) return;
    bool wake = false;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_gone = true;
      wake = !state_->sent;  // a sent value has woken the waiter already
    }
    if (wake) state_->cv.notify_all();
    state_.reset();
  }
  std::shared_ptr<chan_detail::ReplyState<T>> state_;
};

// The waiting end.
template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver() = default;  // an empty receiver: Wait returns kAbandoned
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;

  // Blocks until the value arrives (kReplied, the value handed out), the sender is dropped
  // unsent (kAbandoned), `stop` is requested (kStopped) or `deadline` passes (kDeadline).
  // A value that has arrived wins over a stop or deadline. After kReplied the receiver is
  // spent: further waits return kAbandoned at once.
  ReplyWait<T> Wait(std::stop_token stop = {},
                    std::chrono::steady_clock::time_point deadline = kNoDeadline) {
    if (!state_) return {ReplyStatus::kAbandoned, std::nullopt};
    auto& s = *state_;
    chan_detail::WakeOnStop wake({&stop, 1}, s.mu, s.cv);
    std::unique_lock lock(s.mu);
    chan_detail::WaitUntil(s.cv, lock, deadline,
                           [&] { return s.sent || s.sender_gone || stop.stop_requested(); });
    if (s.sent && !s.taken) {
      s.taken = true;
      ReplyWait<T> r{ReplyStatus::kReplied, std::move(s.value)};
      s.value.reset();
      return r;
    }
    if (s.sent || s.sender_gone) return {ReplyStatus::kAbandoned, std::nullopt};
    if (stop.stop_requested()) return {ReplyStatus::kStopped, std::nullopt};
    return {ReplyStatus::kDeadline, std::nullopt};
  }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> MakeReply();
  explicit ReplyReceiver(std::shared_ptr<chan_detail::ReplyState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<chan_detail::ReplyState<T>> state_;
};

// A new reply: the two ends share one state, which lives as long as either end.
template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> MakeReply() {
  auto state = std::make_shared<chan_detail::ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace quor
