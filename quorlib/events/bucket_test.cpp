/*
 * Checks packing, parsing and the removal of repeats on small profile events. Their hashes are set
 * by hand rather than computed, so events with different items can share a hash, and the item
 * shows which of them was kept.
 */
#include "quorlib/events/bucket.h"

#include "quorlib/events/profile.h"
#include "quorlib/events/serialize.h"
#include "quorlib/util/canonical.h"

#include <gtest/gtest.h>

namespace quor::events {
namespace {

Event Profile(std::string item, Bytes hash) {
  auto p = std::make_shared<EventPartProfile>();
  p->Item = std::move(item);
  Event ev(p);
  ev.Footer.Hash = std::move(hash);
  return ev;
}

TEST(EventBucket, EmptyIsOneNul) {
  EventBucket empty;
  EXPECT_EQ(empty.Marshal(), Bytes(1, '\0'));
  auto back = UnmarshalEventBucket(Bytes(1, '\0'), nullptr);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST(EventBucket, RoundTripsInOrderAndBindsTheBackend) {
  EventBucket b{Profile("a", "h1"), Profile("b", "h2"), Profile("c", "h3")};
  // No object lives at this address. The test only compares pointers, so parsing has to store the
  // backend without calling it.
  auto* fake = reinterpret_cast<Backend*>(0x42);
  auto back = UnmarshalEventBucket(b.Marshal(), fake);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*back)[i].Serialize(), b[i].Serialize());
    EXPECT_EQ((*back)[i].GetBackend(), fake);
  }
}

TEST(EventBucket, FirstFailureIsReturned) {
  Bytes bad = util::JoinStringToBeSigned(
      std::vector<Bytes>{Profile("a", "h1").Serialize(), "not an event", "neither"});
  auto back = UnmarshalEventBucket(bad, nullptr);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Text(), "Deserializer paniced");
}

struct DedupCase {
  const char* name;
  std::vector<std::string> hashes;
  std::vector<size_t> kept;  // indices of the input
};

TEST(EventBucket, Dedup) {
  const DedupCase cases[] = {
      {"none", {}, {}},
      {"distinct", {"a", "b", "c"}, {0, 1, 2}},
      {"second and third equal", {"a", "b", "b"}, {0, 1}},
      {"first repeated later", {"a", "b", "a", "c", "a"}, {0, 1, 3}},
      {"equally empty", {"", "x", ""}, {0, 1}},
      // Kept events move forward over a dropped one; later repeats still find them.
      {"moved ones repeated", {"a", "a", "b", "c", "c", "b", "d"}, {0, 2, 3, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventBucket b;
    for (size_t i = 0; i < c.hashes.size(); ++i)
      b.push_back(Profile(std::to_string(i), c.hashes[i]));
    b.Dedup();
    ASSERT_EQ(b.size(), c.kept.size());
    for (size_t i = 0; i < c.kept.size(); ++i) {
      // Each item is the event's input index as text, so for the hashes a, b, a, c, a the events
      // left must read 0, 1 and 3. This checks both which ones stay and their order.
      EXPECT_EQ(b[i].As<EventPartProfile>()->Item, std::to_string(c.kept[i]));
    }
  }
}

}  // namespace
}  // namespace quor::events
