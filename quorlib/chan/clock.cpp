/*
 * Both clocks keep their timers in a map ordered by deadline that holds weak references, so
 * dropping a Timer is enough to cancel it. Due timers are taken out under the lock and fired after
 * it is released, because request_stop runs the registered callbacks in the calling thread and
 * those may call the clock again. RealClock fires from its own thread, ManualClock from the thread
 * that advances it.
 */
#include "quorlib/chan/clock.h"

#include <utility>

#include "quorlib/chan/task.h"

namespace quor {

namespace {

using TimerMap = std::multimap<Clock::time_point, std::weak_ptr<chan_detail::TimerState>>;

// Takes the timers of `pending` due at `now` out of it, in deadline order.
std::vector<std::shared_ptr<chan_detail::TimerState>> TakeDue(TimerMap& pending, Clock::time_point now) {
  std::vector<std::shared_ptr<chan_detail::TimerState>> due;
  auto it = pending.begin();
  for (; it != pending.end() && it->first <= now; ++it) {
    // A dropped timer yields null and is skipped, but its entry is erased below all the same. The
    // shared pointers keep the others alive until they are fired.
    if (auto s = it->second.lock()) due.push_back(std::move(s));
  }
  pending.erase(pending.begin(), it);
  return due;
}

void Fire(const std::vector<std::shared_ptr<chan_detail::TimerState>>& due) {
  for (const auto& s : due) s->fire.request_stop();
}

}  // namespace

// ---- RealClock ----

RealClock::~RealClock() {
  {
    // Setting the flag under the lock keeps FireDue from missing the notification between its test
    // of `quit_` and its wait.
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  changed_.notify_all();
  if (task_.joinable()) task_.join();
}

Timer RealClock::After(duration d) {
  auto state = std::make_shared<chan_detail::TimerState>();
  if (d <= duration::zero()) {
    state->fire.request_stop();
    return Timer(std::move(state));
  }
  const time_point deadline = Now() + d;
  {
    std::lock_guard lock(mu_);
    pending_.emplace(deadline, state);
    // Under the lock, so that simultaneous first calls start one thread between them.
    if (!task_.joinable()) task_ = StartTask("clock", [this] { FireDue(); });
  }
  // The new timer may be the earliest: a thread sleeping until 30 s has to wake and sleep until 10
  // s instead.
  changed_.notify_all();
  return Timer(std::move(state));
}

void RealClock::FireDue() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (pending_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const time_point next = pending_.begin()->first;
    if (Now() < next) {
      // Whatever ends the wait, the loop starts over and reads `quit_` and the earliest deadline
      // again.
      changed_.wait_until(lock, next);
      continue;
    }
    auto due = TakeDue(pending_, Now());
    lock.unlock();
    Fire(due);
    lock.lock();
  }
}

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

// ---- ManualClock ----

Clock::time_point ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

Timer ManualClock::After(duration d) {
  auto state = std::make_shared<chan_detail::TimerState>();
  {
    std::lock_guard lock(mu_);
    waits_.push_back(d);
    if (d > duration::zero()) pending_.emplace(now_ + d, state);
  }
  if (d <= duration::zero()) state->fire.request_stop();
  waited_.notify_all();
  return Timer(std::move(state));
}

void ManualClock::Advance(duration d) {
  std::vector<std::shared_ptr<chan_detail::TimerState>> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    due = TakeDue(pending_, now_);
  }
  Fire(due);
}

bool ManualClock::AdvanceToNextTimer() {
  std::vector<std::shared_ptr<chan_detail::TimerState>> due;
  {
    std::lock_guard lock(mu_);
    // Without this, time could jump to the deadline of a timer that was already dropped.
    Prune();
    if (pending_.empty()) return false;
    now_ = std::max(now_, pending_.begin()->first);
    due = TakeDue(pending_, now_);
  }
  Fire(due);
  return true;
}

std::vector<Clock::duration> ManualClock::Waits() {
  std::lock_guard lock(mu_);
  return waits_;
}

size_t ManualClock::Pending() {
  std::lock_guard lock(mu_);
  Prune();
  return pending_.size();
}

bool ManualClock::AwaitWaits(size_t n, std::chrono::milliseconds patience) {
  std::unique_lock lock(mu_);
  // Calls made before this one count too, so it returns at once if `n` is already reached.
  return waited_.wait_for(lock, patience, [&] { return waits_.size() >= n; });
}

// The caller must hold `mu_`.
void ManualClock::Prune() {
  std::erase_if(pending_, [](const auto& entry) { return entry.second.expired(); });
}

}  // namespace quor
