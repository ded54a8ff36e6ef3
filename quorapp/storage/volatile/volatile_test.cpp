/*
 * Takes one in-memory storage through missing, stored, replaced and removed keys, using two names
 * to show that they do not affect each other.
 */
#include "quorapp/storage/volatile/volatile.h"

#include <gtest/gtest.h>

namespace quor::storage::volatilestorage {
namespace {

// A key of 32 equal bytes; the fill character tells the keys apart.
symmetric::SymmetricKey Key(char fill) { return symmetric::NewFromBytes(Bytes(32, fill)); }

TEST(VolatileStorageTest, StoreReplaceReadAndRemove) {
  auto s = New();
  Result<symmetric::SymmetricKey> missing = s->GetLevel2Secret("a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "Not found");

  ASSERT_TRUE(s->StoreLevel2Secret("a", Key('1')).has_value());
  ASSERT_TRUE(s->StoreLevel2Secret("a", Key('2')).has_value());
  // The empty name is an ordinary map key here, while the plain-file storage refuses it.
  ASSERT_TRUE(s->StoreLevel2Secret("", Key('3')).has_value());  // the in-memory store's name
  auto a = s->GetLevel2Secret("a");
  ASSERT_TRUE(a.has_value());
  // The second store won.
  EXPECT_TRUE(a->Marshall().Equals(Bytes(32, '2')));
  auto empty = s->GetLevel2Secret("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Marshall().Equals(Bytes(32, '3')));

  ASSERT_TRUE(s->RemoveLevel2Secret("a").has_value());
  // A name that was never stored is removed without error.
  ASSERT_TRUE(s->RemoveLevel2Secret("never").has_value());
  Result<symmetric::SymmetricKey> removed = s->GetLevel2Secret("a");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().Text(), "Not found");
  // Removing "a" left the other key in place.
  EXPECT_TRUE(s->GetLevel2Secret("").has_value());
}

}  // namespace
}  // namespace quor::storage::volatilestorage
