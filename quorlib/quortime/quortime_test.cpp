/*
 * Checks the conversions between Time and Unix milliseconds, the handling of year 1 as "no time",
 * and the replaceable process-wide clock. The conversion tests are mostly tables built from
 * calendar parts, with expected values written out as plain numbers. The clock tests install fakes
 * and read them through the public functions. The clock is shared by the whole process, so each of
 * these tests has to leave the system clock in place when it ends.
 */
#include "quorlib/quortime/quortime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quor::quortime {
namespace {

using namespace std::chrono;

constexpr Time kEpoch{};

// A UTC instant from calendar parts.
constexpr Time At(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0,
                  int64_t us = 0) {
  // The calendar date gives midnight UTC and the rest is added as plain durations, so parts are
  // not range-checked; 89000 in `us` means 89 ms.
  return time_point_cast<Duration>(sys_days{year{y} / month{m} / day{d}}) + hours(hh) +
         minutes(mm) + seconds(ss) + microseconds(us);
}

TEST(ZeroTime, IsFirstOfJanuaryYearOne) {
  // 0001-01-01T00:00:00Z is 62135596800 seconds before the epoch.
  EXPECT_EQ(duration_cast<seconds>(ZeroTime().time_since_epoch()).count(), -62135596800);
  // Both directions are special cases: the true count, -62135596800000, is replaced by 0, and 0
  // does not lead back to the epoch.
  EXPECT_EQ(MillisecondsSinceUnix(ZeroTime()), 0);
  EXPECT_EQ(FromMillisecondsSinceUnix(0), ZeroTime());
}

// Year 1 is a half-open range, so each end is probed one microsecond to either side.
TEST(IsZeroTime, ExactlyYearOne) {
  struct Case {
    const char* name;
    Time t;
    bool want;
  };
  const Case cases[] = {
      {"zero time", ZeroTime(), true},
      {"later in year 1", At(1, 7, 15, 12), true},
      {"last microsecond of year 1", At(2, 1, 1) - microseconds(1), true},
      {"first instant of year 2", At(2, 1, 1), false},
      {"just before zero time", ZeroTime() - microseconds(1), false},
      {"epoch", kEpoch, false},
      {"1969", At(1969, 6, 1), false},
      {"latest time", Time::max(), false},
      {"earliest time", Time::min(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsZeroTime(c.t), c.want) << c.name;
  }
}

// The epoch and year 1 both give 0, so that result alone does not tell them apart. Rounding is
// toward zero: -1500 us becomes -1 ms, not -2, and -999 us becomes 0.
TEST(MillisecondsSinceUnix, Table) {
  struct Case {
    const char* name;
    Time t;
    int64_t want;
  };
  const Case cases[] = {
      {"5 ms after epoch", At(1970, 1, 1, 0, 0, 0, 5000), 5},
      {"epoch itself", kEpoch, 0},
      {"sub-millisecond dropped", kEpoch + microseconds(1999), 1},
      {"toward zero before epoch", kEpoch - microseconds(1500), -1},
      {"under a millisecond before epoch", kEpoch - microseconds(999), 0},
      {"1969", At(1969, 12, 31, 23, 59, 59), -1000},
      {"2021", At(2021, 3, 4, 5, 6, 7, 89000), 1614834367089},
      {"any time in year 1", At(1, 12, 31, 23), 0},
      {"year 2", At(2, 1, 1), -62104060800000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MillisecondsSinceUnix(c.t), c.want) << c.name;
  }
}

TEST(FromMillisecondsSinceUnix, Table) {
  struct Case {
    const char* name;
    int64_t ms;
    Time want;
  };
  const Case cases[] = {
      {"5 ms", 5, At(1970, 1, 1, 0, 0, 0, 5000)},
      {"before epoch", -1, kEpoch - milliseconds(1)},
      {"2021", 1614834367089, At(2021, 3, 4, 5, 6, 7, 89000)},
      {"year 2", -62104060800000, At(2, 1, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromMillisecondsSinceUnix(c.ms), c.want) << c.name;
  }
}

// Every millisecond value that Time can hold and that is not in year 1 survives the trip.
TEST(FromMillisecondsSinceUnix, RoundTrip) {
  // -62104060800000 is the first millisecond of year 2 and so the lowest neighbour of the gap: one
  // less would fall in year 1 and come back as 0.
  const int64_t values[] = {1,
                            -1,
                            999,
                            -86400000,
                            1614834367089,
                            -62104060800000,
                            253402300799999 /* 9999-12-31T23:59:59.999Z */};
  for (int64_t ms : values) {
    EXPECT_EQ(MillisecondsSinceUnix(FromMillisecondsSinceUnix(ms)), ms) << ms;
  }
}

// A time read off the wire can be any 64-bit number; it must not overflow.
TEST(FromMillisecondsSinceUnix, OutOfRangeIsClamped) {
  const Time high = FromMillisecondsSinceUnix(std::numeric_limits<int64_t>::max());
  const Time low = FromMillisecondsSinceUnix(std::numeric_limits<int64_t>::min());
  EXPECT_GT(high, At(9999, 12, 31));
  EXPECT_LT(low, ZeroTime());
  EXPECT_FALSE(IsZeroTime(high));
  EXPECT_FALSE(IsZeroTime(low));
  // The clamp lands on the last whole millisecond, not on Time::max() itself, so the expected
  // count is the maximum cut to milliseconds.
  EXPECT_EQ(MillisecondsSinceUnix(high),
            duration_cast<milliseconds>(Time::max().time_since_epoch()).count());
  // A clamped time is a fixed point: converting it to milliseconds and back changes nothing more.
  EXPECT_EQ(high, FromMillisecondsSinceUnix(MillisecondsSinceUnix(high)));
  EXPECT_EQ(low, FromMillisecondsSinceUnix(MillisecondsSinceUnix(low)));
}

// The two roundings differ before 1970. For 1500 us before the epoch the time is cut toward zero
// to -1 ms, while the day is floored to 1969-12-31, -86400000; cutting the day toward zero would
// give 0.
TEST(Clock, CurrentTimeFollowsReplacedClockInWholeMilliseconds) {
  struct Case {
    const char* name;
    Time clock;
    int64_t want_ms;
    int64_t want_day;
  };
  const Case cases[] = {
      {"2021 with sub-ms part", At(2021, 3, 4, 5, 6, 7, 89123), 1614834367089, 1614816000000},
      {"just after epoch", kEpoch + microseconds(1234567), 1234, 0},
      {"before epoch, toward zero", kEpoch - microseconds(1500), -1, -86400000},
      {"noon of 1969-12-31", At(1969, 12, 31, 12), -43200000, -86400000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one turn of the loop, so its destructor restores the earlier clock before the next
    // case installs its own.
    ScopedNowForTest fake([t = c.clock] { return t; });
    EXPECT_EQ(now(), c.clock);
    EXPECT_EQ(CurrentTime(), Time(milliseconds(c.want_ms)));
    EXPECT_EQ(CurrentTime().time_since_epoch() % milliseconds(1), Duration::zero());
    EXPECT_EQ(CurrentMillisecondsSinceUnix(), c.want_ms);
    EXPECT_EQ(CurrentDay(), c.want_day);
  }
}

TEST(Clock, ReplacedClockIsCalledOnEachRead) {
  int64_t calls = 0;
  // Counting up inside the clock shows one call per read; a cached time would repeat 1, and a
  // second call within a read would skip a number.
  ScopedNowForTest fake([&calls] { return kEpoch + milliseconds(++calls); });
  EXPECT_EQ(CurrentMillisecondsSinceUnix(), 1);
  EXPECT_EQ(CurrentMillisecondsSinceUnix(), 2);
}

TEST(Clock, RestoringBringsBackSystemClock) {
  {
    ScopedNowForTest fake([] { return At(2000, 1, 1); });
    EXPECT_EQ(now(), At(2000, 1, 1));
  }
  // The real time cannot be predicted, so now() is bracketed between two direct readings of the
  // system clock.
  Time before = SystemNow();
  Time got = now();
  Time after = SystemNow();
  EXPECT_LE(before, got);
  EXPECT_LE(got, after);

  Clock previous = SetNow([] { return At(2000, 1, 1); });
  EXPECT_FALSE(previous);  // the system clock was in place
  // An empty Clock puts the system clock back, and the fake that was installed is handed out,
  // still callable.
  Clock fake = SetNow(Clock());
  ASSERT_TRUE(fake);
  EXPECT_EQ(fake(), At(2000, 1, 1));
  // Tells the system clock from the fake fixed at 2000; it relies on the machine's date being
  // later than 2020.
  EXPECT_GT(now(), At(2020, 1, 1));
}

}  // namespace
}  // namespace quor::quortime
