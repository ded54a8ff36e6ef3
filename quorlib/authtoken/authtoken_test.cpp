/*
 * Draws two tokens in a row and expects them to differ, since 256 random bits practically never
 * repeat.
 */
#include "quorlib/authtoken/authtoken.h"

#include <gtest/gtest.h>

namespace quor::authtoken {
namespace {

TEST(AuthTokenTest, FreshEachTime) {
  auto a = New();
  auto b = New();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(View(*a).size(), 32u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace quor::authtoken
