#pragma once

// ExpiringCache: a small in-memory key-value cache whose entries may expire, on a clock
// of the toolkit (so tests advance a manual clock instead of waiting).
//
// Set gives an entry the cache's default lifetime; Get treats an expired entry as missing.
// Expired entries are swept (dropped from memory) at most once per sweep interval, by the
// first call that comes after the interval has passed: no task of its own. A lifetime of
// zero means entries never expire; a sweep interval of zero means no sweeping.
//
// All operations may be called from any thread at the same time.

#include "quorlib/chan/clock.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
        next_sweep_(clock_->Now() + sweep_interval) {}
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // A copy of the value under `key`, or nullopt when there is none or it has expired.
  std::optional<V> Get(std::string_view key) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = clock_->Now();
    MaybeSweep(now);
    auto it = entries_.find(key);
    if (it == entries_.end() || Expired(it->second, now)) return std::nullopt;
    return it->second.value;
  }

  // Puts `value` under `key` with the default lifetime, replacing an earlier entry.
  void Set(std::string key, V value) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = clock_->Now();
    MaybeSweep(now);
    Entry e{std::move(value), lifetime_ == duration::zero()
                                  ? std::optional<Clock::time_point>()
                                  : std::optional<Clock::time_point>(now + lifetime_)};
    entries_.insert_or_assign(std::move(key), std::move(e));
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
    MaybeSweep(clock_->Now());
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

  void MaybeSweep(Clock::time_point now) {
    if (sweep_interval_ == duration::zero() || now < next_sweep_) return;
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = Expired(it->second, now) ? entries_.erase(it) : std::next(it);
    }
    next_sweep_ = now + sweep_interval_;
  }

  const std::shared_ptr<Clock> clock_;
  const duration lifetime_;
  const duration sweep_interval_;
  std::mutex mu_;  // guards entries_ and next_sweep_
  std::map<std::string, Entry, std::less<>> entries_;
  Clock::time_point next_sweep_;
};

}  // namespace quor::quorapp
