#pragma once

// Clock: where a component reads the time and gets its timers.
//
// A component that waits for time to pass is given a Clock when it is made and never reads
// std::chrono::steady_clock itself. Its timers are close-once signals: a Timer's Token()
// stops when the timer fires, so every wait of the toolkit that takes signals (WaitAny,
// Channel::ReceiveOrWake, Handover::ReceiveOrWake, AnyOf) waits on a timer beside halt and
// pause without any change.
//
//   Timer retry = clock.After(std::chrono::seconds(10));
//   std::optional<size_t> fired = WaitAny({halt, pause, retry.Token()});
//
// RealClock runs on the steady clock with one thread that fires its timers. ManualClock
// moves only when a test advances it and records every wait it is asked for, so a test
// asserts "waited 10, 20 and 30 s" without sleeping.
//
// Every operation may be called from any thread at the same time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace quor {

namespace chan_detail {
struct TimerState {
  std::stop_source fire;
};
}  // namespace chan_detail

// One timer. It fires once, when its time has come; dropping it cancels it (its tokens then
// never stop, unless it had fired). Move-only. A default-constructed Timer never fires.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&&) noexcept = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Stopped when the timer fires. Valid after the Timer is gone.
  std::stop_token Token() const { return state_ ? state_->fire.get_token() : std::stop_token(); }
  // True once the timer has fired.
  bool Fired() const { return state_ && state_->fire.stop_requested(); }

 private:
  friend class RealClock;
  friend class ManualClock;
  explicit Timer(std::shared_ptr<chan_detail::TimerState> s) : state_(std::move(s)) {}
  std::shared_ptr<chan_detail::TimerState> state_;
};

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  // The current time. Only differences between two readings mean anything.
  virtual time_point Now() = 0;
  // A timer that fires once `d` has passed from Now(); a `d` of zero or less fires at once.
  // The clock must outlive the timers it made.
  virtual Timer After(duration d) = 0;
};

// The steady clock. Its timers are fired by one thread ("clock"), started by the first
// After and joined by the destructor; timers still pending then never fire.
class RealClock final : public Clock {
 public:
  RealClock() = default;
  ~RealClock() override;
  RealClock(const RealClock&) = delete;
  RealClock& operator=(const RealClock&) = delete;

  time_point Now() override { return std::chrono::steady_clock::now(); }
  Timer After(duration d) override;

 private:
  void FireDue();

  std::mutex mu_;  // guards pending_, quit_ and the start of task_
  std::condition_variable changed_;
  // Timers by deadline; a dropped timer stays until its deadline and is then forgotten.
  std::multimap<time_point, std::weak_ptr<chan_detail::TimerState>> pending_;
  bool quit_ = false;
  std::thread task_;
};

// The process-wide RealClock, for components whose owner has no clock of its own to give.
std::shared_ptr<Clock> SystemClock();

// A clock for tests: time stands still until Advance moves it. Every After is recorded as
// a wait, in call order.
class ManualClock final : public Clock {
 public:
  // Starts at `start` (the steady clock's epoch by default).
  explicit ManualClock(time_point start = time_point{}) : now_(start) {}
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  time_point Now() override;
  // Records `d` as a wait; the timer fires when Advance reaches Now() + d (at once for a
  // `d` of zero or less).
  Timer After(duration d) override;

  // Moves the time forward by `d` and fires every timer whose time has come, earliest
  // first. Timers fire outside the clock's lock, so a waiter woken by one may call After.
  void Advance(duration d);
  // Moves the time to the earliest pending timer's deadline and fires what is due then.
  // False (and the time unchanged) when no timer is pending.
  bool AdvanceToNextTimer();

  // Every `d` given to After so far, oldest first.
  std::vector<duration> Waits();
  // Timers made and neither fired nor dropped.
  size_t Pending();
  // Blocks until After has been called at least `n` times in all, i.e. until the
  // component under test has reached its n-th wait. Gives up after `patience` of real time
  // (a test's guard against a component that never waits) and then returns false.
  bool AwaitWaits(size_t n, std::chrono::milliseconds patience = std::chrono::seconds(30));

 private:
  void Prune();

  std::mutex mu_;  // guards now_, waits_ and pending_
  std::condition_variable waited_;  // After was called
  time_point now_;
  std::vector<duration> waits_;
  std::multimap<time_point, std::weak_ptr<chan_detail::TimerState>> pending_;
};

}  // namespace quor
