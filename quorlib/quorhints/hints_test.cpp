/*
 * Exercises the hint map through replacement, lookup by raw bytes, filling from a record, and a
 * round trip through its serialized form.
 */
#include "quorlib/quorhints/hints.h"

#include "quorlib/util/canonical.h"

#include <gtest/gtest.h>

namespace quor::quorhints {
namespace {

class Record : public GetHasherGetServerHinter {
 public:
  Record(Bytes hash, Bytes hint) : hash_(std::move(hash)), hint_(std::move(hint)) {}
  Bytes GetHash() const override { return hash_; }
  Bytes GetServerHint() const override { return hint_; }

 private:
  Bytes hash_, hint_;
};

TEST(ServerHints, AddReplacesAndLooksUp) {
  ServerHints h;
  EXPECT_FALSE(h.Contains("a"));
  EXPECT_FALSE(h.Get("a").has_value());
  h.Add("a", "1");
  // The key holds a zero byte, so it must stay distinct from the plain "b" looked up below.
  h.Add(Bytes("b\0", 2), "2");
  h.Add("a", "3");
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.Get("a"), Bytes("3"));
  EXPECT_TRUE(h.Contains(Bytes("b\0", 2)));
  EXPECT_FALSE(h.Contains("b"));

  h.AddHasherGetServerHinter(Record("c", ""));
  // An empty hint is still an entry: Get returns an empty value, not nullopt.
  ASSERT_TRUE(h.Get("c").has_value());
  EXPECT_EQ(*h.Get("c"), "");
}

TEST(ServerHints, SerializeIsCanonicalPairs) {
  EXPECT_EQ(ServerHints().Serialize(), Bytes(1, '\0'));

  ServerHints h;
  h.Add("hash1", "h1");
  h.Add("hash2", "");
  const Bytes serialized = h.Serialize();
  auto parts = util::SplitStringToBeSigned(serialized);
  ASSERT_TRUE(parts) << parts.error().Text();
  // Two entries give four parts; the empty hint of hash2 still takes its place, otherwise the
  // pairs would shift.
  ASSERT_EQ(parts->size(), 4u);
  // Pairs stay together whatever the order.
  ServerHints back;
  for (size_t i = 0; i < parts->size(); i += 2) back.Add((*parts)[i], (*parts)[i + 1]);
  EXPECT_EQ(back, h);
}

}  // namespace
}  // namespace quor::quorhints
