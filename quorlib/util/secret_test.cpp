/*
 * Checks that a SecretBytes hands its contents over when moved, wipes its storage when cleared and
 * compares by size and bytes, and that Zero wipes a plain Bytes in place.
 */
#include "quorlib/util/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::util {
namespace {

TEST(SecretBytesTest, MoveLeavesSourceEmpty) {
  SecretBytes a(BytesView("key material"));
  SecretBytes b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the contract under test
  EXPECT_EQ(b.view(), "key material");
  SecretBytes c;
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.view(), "key material");
}

TEST(SecretBytesTest, ClearWipesTheBytes) {
  SecretBytes s(BytesView("\x11\x22\x33\x44"));
  const uint8_t* storage = s.data();
  s.Clear();
  EXPECT_TRUE(s.empty());
  // Clear keeps the vector's allocation, so its old bytes can still be looked at.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(storage[i], 0) << i;
}

TEST(SecretBytesTest, ZeroWipesAWorkingCopy) {
  Bytes copy = "secret";
  Zero(copy);
  // Zero keeps the length: the six characters become six zero bytes, not an empty string.
  EXPECT_EQ(copy, Bytes(6, '\0'));
}

TEST(SecretBytesTest, Equals) {
  SecretBytes s(BytesView("abc"));
  EXPECT_TRUE(s.Equals("abc"));
  EXPECT_FALSE(s.Equals("abd"));
  EXPECT_FALSE(s.Equals("ab"));
  EXPECT_FALSE(s.Equals("abcd"));
  // Two sizes of 0 match, and Equals returns true before it reaches CRYPTO_memcmp.
  EXPECT_TRUE(SecretBytes().Equals(""));
  EXPECT_FALSE(SecretBytes().Equals("a"));
  EXPECT_TRUE(s.Clone().Equals("abc"));
}

}  // namespace
}  // namespace quor::util
