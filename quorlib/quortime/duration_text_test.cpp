/*
 * Checks the duration writer and the parser against tables, one test for the writer and two for
 * the parser. Each row pairs an input with its exact result, and the failure message names the
 * row's input. The refusal table compares whole error texts, so a change of wording or quoting in
 * the parser shows up here.
 */
#include "quorlib/quortime/duration_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace quor::quortime {
namespace {

using namespace std::chrono_literals;

// Rows sit on both sides of the changes of form: 999ns and 1us, 999999999ns and 1s, 59m59s and 1h.
// The two int64 limits differ in their last digit, 807 against 808, which shows that the minimum's
// magnitude is not clipped.
TEST(DurationString, Table) {
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1ms, "1ms"},
      {2500us, "2.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {5s, "5s"},
      {10s, "10s"},
      {45s, "45s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {61500ms, "1m1.5s"},
      {59min + 59s, "59m59s"},
      {1h, "1h0m0s"},
      {1h + 30min, "1h30m0s"},
      {25h + 1ns, "25h0m0.000000001s"},
      {-10s, "-10s"},
      {-1500ns, "-1.5\u00b5s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.text) << c.d.count() << "ns";
}

}  // namespace
}  // namespace quor::quortime

namespace quor::quortime {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, Accepts) {
  const struct {
    const char* text;
    std::chrono::nanoseconds d;
  } cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"90s", 90s},
      {"1h", 1h},
      {"1h30m", 1h + 30min},
      {"-1h", -1h},
      {"+5m", 5min},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"5.s", 5s},
      {"300ms", 300ms},
      {"7us", 7us},
      {"12ns", 12ns},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"1.000000001s", 1s + 1ns},
      {"9223372036854775807ns", std::chrono::nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", std::chrono::nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // Stops the test at the first refused row, since the next line dereferences the result.
    ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
    EXPECT_EQ(*d, c.d) << c.text;
  }
}

// The three oversized values fail at different checks: 99999999999999999999s while its digits are
// read, 3000000h before the multiplication by the unit (the limit is 2562047 hours), and
// 9223372036854775808ns at the end, being valid with a minus sign alone.
TEST(ParseDuration, Refuses) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"1h\n", "time: unknown unit \"h\\n\" in duration \"1h\\n\""},
      {" 1h", "time: invalid duration \" 1h\""},
      {"1", "time: missing unit in duration \"1\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1h 30m", "time: unknown unit \"h \" in duration \"1h 30m\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().Text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace quor::quortime
