// The at-time keys and search, the newest-child keys and the newest-child cache's keep-the-newest
// rule, without a database.

#include "quorapp/client_backend/caches.h"
#include "quorapp/client_backend/client_backend_internal.h"

#include "quorlib/util/canonical.h"
#include "testing/store/test_rows.h"

#include <gtest/gtest.h>

namespace quor::client_backend {
namespace {

using testing::Id;

// The entry SearchAtTimeList finds, as a value.
std::optional<Bytes> Search(const std::vector<AtTimeCacheData>& list, uint64_t t) {
  const Bytes* found = SearchAtTimeList(list, t);
  if (found == nullptr) return std::nullopt;
  return *found;
}

TEST(AtTimeList, FindsTheEntryInForceAtATime) {
  // Newest first, as the where clause orders them; two entries share time 200.
  const std::vector<AtTimeCacheData> list{{300, "c"}, {200, "b2"}, {200, "b1"}, {100, "a"}};
  struct Case {
    uint64_t t;
    std::optional<Bytes> want;
  };
  const Case cases[] = {
      {0, std::nullopt}, {99, std::nullopt}, {100, "a"}, {150, "a"},
      {200, "b2"},       {299, "b2"},        {300, "c"}, {UINT64_MAX, "c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Search(list, c.t), c.want) << "t=" << c.t;
  }
  EXPECT_EQ(Search({}, 5), std::nullopt);
  EXPECT_EQ(SearchAtTimeList(list, 150), &list[3].hash);  // in place, not a copy

  // In reverse storing order a later-stored row may be older: the first one at or before t
  // is the last stored of those, not the one with the greatest time.
  const std::vector<AtTimeCacheData> stored{{150, "late"}, {200, "b"}, {100, "a"}};
  EXPECT_EQ(Search(stored, 160), "late");
  EXPECT_EQ(Search(stored, 250), "late");
  EXPECT_EQ(Search(stored, 120), "a");
}

TEST(AtTimeKey, KindThenEachIdWithItsLength) {
  using namespace std::string_literals;
  const std::string a = "ab", b = "c\0d"s, long_id(300, 'x');
  struct Case {
    std::string_view got;
    std::string want;
  };
  const AtTimeKeyText ring = keyRingAtTimeKey(a), member = memberAtTimeKey(a, b),
                      org = orgMemberAtTimeKey(a, b), key = sessionKeyAtTimeKey(b),
                      none = memberAtTimeKey("", ""), longer = memberAtTimeKey(long_id, a);
  const Case cases[] = {
      {ring, "ring 2:ab"},
      {member, "member 2:ab 3:c\0d"s},
      {org, "orgmember 2:ab 3:c\0d"s},
      {key, "key 3:c\0d"s},
      {none, "member 0: 0:"},
      // Longer than the key's own room.
      {longer, "member 300:" + long_id + " 2:ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ChildLookup, KeyQueryAndSchema) {
  ChildRowLookupData a{"channel_s_0aff.message", "channel", Id(1), 0x0102, 5};
  // The key is the canonical array of table, category low byte first, parent hash.
  EXPECT_EQ(childIdentifier(a),
            util::JoinStringToBeSigned({a.Table, Bytes("\x02\x01", 2), a.ParentHash}));
  // Neither the parent column nor the time is part of the key.
  ChildRowLookupData b = a;
  b.ParentColumn = "parent";
  b.Time = 99;
  EXPECT_EQ(childIdentifier(a), childIdentifier(b));
  // Where the category lies, by the key's own split; no place in bytes of another form.
  const std::string key = childIdentifier(a);
  ASSERT_NE(childIdentifierCategoryAt(key), std::string_view::npos);
  EXPECT_EQ(key.substr(childIdentifierCategoryAt(key), 2), "\x02\x01");
  EXPECT_EQ(childIdentifierCategoryAt(util::JoinStringToBeSigned({a.Table, a.ParentHash})),
            std::string_view::npos);
  EXPECT_EQ(childIdentifierCategoryAt("not a key"), std::string_view::npos);
  b.Category = 0x0201;
  EXPECT_NE(childIdentifier(a), childIdentifier(b));

  EXPECT_EQ(childDatabaseQuery(a),
            "select id, max(rowid) from channel_s_0aff.message where channel=? and Category = ?");
  ChildRowLookupData keyRings{"account_keyring", "parent", Id(2), 0, 0};
  EXPECT_EQ(childDatabaseQuery(keyRings),
            "select id, max(rowid) from account_keyring where parent=?");
  EXPECT_EQ(childDbSchema(a), "channel_s_0aff");
  EXPECT_EQ(childDbSchema(keyRings), "");
}

TEST(NewestChildCache, KeepsTheNewestAndReplacesOnEqualTime) {
  NewestChildCache cache;
  const Bytes channel = Id(7, 'c');
  auto at = [&](int n, uint64_t time) { return *testing::MakeSessionKey(Id(n), channel, time); };
  const auto lookup = at(0, 0).childLookupData();
  std::lock_guard lock(cache.mu());

  // Every set that enters a child, every removal counts as a change.
  uint64_t changes = cache.changes();
  auto expect = [&](NewestChildCache::SetOutcome got, bool entered, uint64_t counted) {
    EXPECT_EQ(got.entered, entered);
    EXPECT_FALSE(got.dropped);
    EXPECT_EQ(cache.changes(), changes += counted);
  };
  EXPECT_EQ(cache.Get(lookup), std::nullopt);
  expect(cache.set(at(1, 200)), true, 1);
  EXPECT_EQ(cache.Get(lookup), Id(1));
  expect(cache.set(at(2, 100)), false, 0);  // older: kept out
  EXPECT_EQ(cache.Get(lookup), Id(1));
  expect(cache.set(at(3, 200)), true, 1);  // same time: replaces
  EXPECT_EQ(cache.Get(lookup), Id(3));
  expect(cache.setKeyed(childIdentifier(lookup), 201, Id(4)), true, 1);
  EXPECT_EQ(cache.Get(lookup), Id(4));
  expect(cache.setKeyed(childIdentifier(lookup), 150, Id(5)), false, 0);
  EXPECT_EQ(cache.Get(lookup), Id(4));
  cache.unset(lookup);
  EXPECT_EQ(cache.changes(), ++changes);
  EXPECT_EQ(cache.Get(lookup), std::nullopt);
  cache.unset(lookup);  // not an error
  cache.Purge();
  EXPECT_GT(cache.changes(), changes);
}

// A set of a new key into a full cache drops the oldest entry, and says so.
TEST(NewestChildCache, SaysWhenASetDropsAnotherEntry) {
  NewestChildCache cache;
  std::lock_guard lock(cache.mu());
  auto key = [](int64_t n) { return "key " + std::to_string(n); };
  for (int64_t n = 0; n < kNewestChildCacheSize; ++n) {
    auto got = cache.setKeyed(key(n), 1, Id(1));
    ASSERT_TRUE(got.entered);
    ASSERT_FALSE(got.dropped) << n;
  }
  auto again = cache.setKeyed(key(7), 2, Id(2));  // a key already there: nothing dropped
  EXPECT_TRUE(again.entered);
  EXPECT_FALSE(again.dropped);
  auto beyond = cache.setKeyed(key(kNewestChildCacheSize), 1, Id(3));
  EXPECT_TRUE(beyond.entered);
  EXPECT_TRUE(beyond.dropped);
  EXPECT_EQ(cache.Len(), static_cast<size_t>(kNewestChildCacheSize));
}

// Removing a parent's entries of every category takes the keys of that table and parent
// whatever their category, and no other key: not another parent of the table, not the
// parent under another table, not a table whose name ends or begins like the other's. Keys
// made by childIdentifier; held entries are matched as the cache's are.
TEST(NewestChildCache, UnsetAllCategoriesTakesOneParentOfOneTable) {
  const std::string table = "channel_s_0aff.message";
  const Bytes parent = Id(7, 'c');
  struct Case {
    const char* name;
    ChildRowLookupData lookup;
    bool removed;
  };
  auto of = [](std::string t, Bytes p, uint16_t category) {
    return ChildRowLookupData{std::move(t), "channel", std::move(p), category, 0};
  };
  const Case cases[] = {
      {"any category", of(table, parent, 0), true},
      {"regular", of(table, parent, 1), true},
      {"channel name", of(table, parent, 2), true},
      {"a category above 255", of(table, parent, 10001), true},
      {"another parent", of(table, Id(8, 'c'), 1), false},
      {"the parent under another table", of("channel_s_0aff.channel_hwm", parent, 1), false},
      {"a table ending like it", of("x" + table, parent, 1), false},
      {"a table it ends like", of(table.substr(1), parent, 1), false},
      {"a table beginning like it", of(table + "s", parent, 1), false},
      {"a parent ending like it", of(table, "x" + parent, 1), false},
      {"a parent it ends like", of(table, parent.substr(1), 1), false},
  };
  for (const bool held : {false, true}) {
    NewestChildCache cache;
    std::lock_guard lock(cache.mu());
    if (held) cache.Hold();
    for (const Case& c : cases) {
      ASSERT_TRUE(cache.setKeyed(childIdentifier(c.lookup), 1, c.name).entered) << c.name;
    }
    cache.unsetAllCategories(table, parent);
    for (const Case& c : cases) {
      EXPECT_EQ(cache.Get(c.lookup), c.removed ? std::nullopt : std::optional<Bytes>(c.name))
          << c.name << (held ? ", held" : "");
    }
    if (held) cache.Drop();
  }
}

}  // namespace
}  // namespace quor::client_backend
