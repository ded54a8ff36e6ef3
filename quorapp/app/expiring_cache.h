#pragma once

// ExpiringCache: a small in-memory key-value cache whose entries may expire, on a clock
// of the toolkit (so tests advance a manual clock instead of waiting).
//
// Set gives an entry the cache's default lifetime; Get treats an expired entry as missing.
// Expired entries are swept (dropped from memory, and so destroyed: a value that holds a
// secret wipes it then) every sweep interval by a task of the cache's own, "cache sweep",
// on the clock's timers, whether or not the cache is called meanwhile. While the cache is
// empty nothing can expire, and the task waits for the next Set without a timer. A
// lifetime of zero means entries never expire; a sweep interval of zero means no sweeping
// (and no task).
//
// All operations may be called from any thread at the same time. The destructor ends and
// joins the task.

#include "quorlib/chan/clock.h"
#include "quorlib/chan/signal.h"
#include "quorlib/chan/task.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace quor::quorapp {

template <class V>
class ExpiringCache {
 public:
  using duration = Clock::duration;

  ExpiringCache(std::shared_ptr<Clock> clock, duration lifetime, duration sweep_interval)
      : clock_(std::move(clock)),
        lifetime_(lifetime),
        sweep_interval_(sweep_interval),
        sweeps_(sweep_interval != duration::zero() && lifetime != duration::zero()) {
    if (sweeps_) sweeper_ = StartTask("cache sweep", [this] { SweepLoop(halt_.get_token()); });
  }
  ~ExpiringCache() {
    halt_.request_stop();
    if (sweeper_.joinable()) sweeper_.join();
  }
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // A copy of the value under `key`, or nullopt when there is none or it has expired.
  std::optional<V> Get(std::string_view key) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = clock_->Now();
    auto it = entries_.find(key);
    if (it == entries_.end() || Expired(it->second, now)) return std::nullopt;
    return it->second.value;
  }

  // Puts `value` under `key` with the default lifetime, replacing an earlier entry.
  void Set(std::string key, V value) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = clock_->Now();
    Entry e{std::move(value), lifetime_ == duration::zero()
                                  ? std::optional<Clock::time_point>()
                                  : std::optional<Clock::time_point>(now + lifetime_)};
    entries_.insert_or_assign(std::move(key), std::move(e));
    if (sweeps_) filled_.notify_all();
  }

  // Removes the entry under `key`. It is not an error if there is none.
  void Delete(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) entries_.erase(it);
  }

  // Entries held in memory, expired ones not yet swept included.
  size_t Held() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    std::optional<Clock::time_point> expires;
  };

  static bool Expired(const Entry& e, Clock::time_point now) {
    return e.expires && now >= *e.expires;
  }

  // The task: one timer of the sweep interval at a time while there are entries, then a
  // sweep. Ends when `halt` stops.
  void SweepLoop(std::stop_token halt) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!filled_.wait(lock, halt, [&] { return !entries_.empty(); })) return;
      lock.unlock();
      Timer tick = clock_->After(sweep_interval_);
      const std::optional<size_t> woke = WaitAny({halt, tick.Token()});
      lock.lock();
      if (woke == 0) return;
      const Clock::time_point now = clock_->Now();
      for (auto it = entries_.begin(); it != entries_.end();) {
        it = Expired(it->second, now) ? entries_.erase(it) : std::next(it);
      }
    }
  }

  const std::shared_ptr<Clock> clock_;
  const duration lifetime_;
  const duration sweep_interval_;
  const bool sweeps_;  // entries expire and are swept: the task runs
  std::mutex mu_;  // guards entries_
  std::condition_variable_any filled_;  // Set put an entry in (only when sweeps_)
  std::map<std::string, Entry, std::less<>> entries_;
  std::stop_source halt_;  // ends the task
  std::thread sweeper_;  // last: started once everything it uses exists
};

}  // namespace quor::quorapp
