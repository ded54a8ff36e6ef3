/*
 * Pins the exact header text of both range structs, from zeros up to the largest int64_t.
 */
#include "quorlib/types/ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quor::types {
namespace {

TEST(RangeStrings, HeaderValues) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    ContentRange content_range;
    const char* want;
  };
  for (const Case& c :
       {Case{{0, 1023, 4096}, "bytes 0-1023/4096"}, Case{{0, 0, 0}, "bytes 0-0/0"},
        Case{{kMax - 1, kMax - 1, kMax},
             "bytes 9223372036854775806-9223372036854775806/9223372036854775807"}}) {
    EXPECT_EQ(c.content_range.String(), c.want);
  }
  // The parentheses around the braced Range keep the preprocessor from taking its comma as one
  // between macro arguments.
  EXPECT_EQ((Range{1024, 2047}).String(), "bytes 1024-2047");
  EXPECT_EQ((Range{0, kMax}).String(), "bytes 0-9223372036854775807");
}

}  // namespace
}  // namespace quor::types
