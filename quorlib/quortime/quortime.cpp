#include "quorlib/quortime/quortime.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quor::quortime {
namespace {

using namespace std::chrono;

// The first instant of year 2: year 1 is [ZeroTime(), kYearTwo).
constexpr Time kYearTwo = time_point_cast<Duration>(sys_days{year{2} / January / 1});

// The milliseconds that Time can hold without overflow.
constexpr int64_t kMaxMs = duration_cast<milliseconds>(Time::max().time_since_epoch()).count();
constexpr int64_t kMinMs = duration_cast<milliseconds>(Time::min().time_since_epoch()).count();

// The process-wide clock. `mu` guards `clock`; a reader copies the pointer and calls the
// clock outside the lock.
struct ClockSlot {
  std::shared_mutex mu;
  std::shared_ptr<const Clock> clock;  // null: the system clock
};

ClockSlot& Slot() {
  static ClockSlot slot;
  return slot;
}

}  // namespace

bool IsZeroTime(Time t) { return t >= ZeroTime() && t < kYearTwo; }

int64_t MillisecondsSinceUnix(Time t) {
  if (IsZeroTime(t)) return 0;
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

Time FromMillisecondsSinceUnix(int64_t ms) {
  if (ms == 0) return ZeroTime();
  if (ms > kMaxMs) ms = kMaxMs;
  if (ms < kMinMs) ms = kMinMs;
  return Time(milliseconds(ms));
}

Time SystemNow() { return time_point_cast<Duration>(system_clock::now()); }

Time now() {
  std::shared_ptr<const Clock> clock;
  {
    ClockSlot& s = Slot();
    std::shared_lock lock(s.mu);
    clock = s.clock;
  }
  return clock ? (*clock)() : SystemNow();
}

Clock SetNow(Clock clock) {
  auto next = clock ? std::make_shared<const Clock>(std::move(clock)) : nullptr;
  std::shared_ptr<const Clock> previous;
  {
    ClockSlot& s = Slot();
    std::unique_lock lock(s.mu);
    previous = std::exchange(s.clock, std::move(next));
  }
  return previous ? *previous : Clock();
}

Time CurrentTime() {
  // duration_cast rounds toward zero.
  return Time(duration_cast<milliseconds>(now().time_since_epoch()));
}

int64_t CurrentMillisecondsSinceUnix() { return MillisecondsSinceUnix(CurrentTime()); }

int64_t CurrentDay() {
  // floor, not truncation: a clock before 1970 still lands on the start of its own day.
  sys_days day = floor<days>(now());
  return duration_cast<milliseconds>(day.time_since_epoch()).count();
}

}  // namespace quor::quortime
