#include "quorlib/quortime/duration_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace quor::quortime {
namespace {

using namespace std::chrono_literals;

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
