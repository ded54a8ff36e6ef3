#pragma once

// Millisecond time of events, rows and messages, and the process-wide clock.
//
// Times travel as milliseconds since the Unix epoch in UTC; the value 0 means "no time"
// and stands for ZeroTime (1 January of year 1, 00:00:00 UTC), not for the epoch.
// Every read of the current time goes through the replaceable clock `now`.

#include <chrono>
#include <cstdint>
#include <functional>

namespace quor::quortime {

// An instant in UTC with microsecond resolution. 64-bit microseconds reach about
// 292,000 years either side of 1970, so year 1 and every time before 1970 fit.
using Duration = std::chrono::microseconds;
using Time = std::chrono::time_point<std::chrono::system_clock, Duration>;

// The zero time: year 1, January 1, 00:00:00 UTC.
constexpr Time ZeroTime() {
  using namespace std::chrono;
  return time_point_cast<Duration>(sys_days{year{1} / January / 1});
}

// True exactly when t lies in year 1 (UTC). Never fails.
bool IsZeroTime(Time t);

// 0 when IsZeroTime(t); otherwise the whole milliseconds from the epoch to t, rounded
// toward zero (negative before 1970).
int64_t MillisecondsSinceUnix(Time t);

// ZeroTime for 0; otherwise the instant `ms` milliseconds after the epoch. Values beyond
// what Time holds (about +-292,000 years) are clamped to its first or last millisecond,
// so a nonsense time from the network never overflows.
Time FromMillisecondsSinceUnix(int64_t ms);

// The current time by `now`, truncated (toward zero) to whole milliseconds.
Time CurrentTime();

// MillisecondsSinceUnix(CurrentTime()): the client creation time of new events.
int64_t CurrentMillisecondsSinceUnix();

// Milliseconds since the epoch of 00:00:00 UTC of the current UTC date by `now`.
int64_t CurrentDay();

// A source of the current time.
using Clock = std::function<Time()>;

// The process-wide clock: by default the system clock. Safe to call from any thread.
Time now();

// The system clock, at Time's resolution.
Time SystemNow();

// Replaces the process-wide clock and returns the one it replaced; an empty Clock restores
// the system clock. Meant to be called once at start-up (the fake-time switch) before other
// threads read the time; it is nevertheless safe against concurrent `now()` calls.
Clock SetNow(Clock clock);

// Replaces the clock for the life of the object and restores the previous one. For tests.
class ScopedNowForTest {
 public:
  explicit ScopedNowForTest(Clock clock) : previous_(SetNow(std::move(clock))) {}
  ~ScopedNowForTest() { SetNow(std::move(previous_)); }
  ScopedNowForTest(const ScopedNowForTest&) = delete;
  ScopedNowForTest& operator=(const ScopedNowForTest&) = delete;

 private:
  Clock previous_;
};

}  // namespace quor::quortime
