// Opening a store: its caches filled, the first key ring registered, the at-time cache, and
// the in-memory store.

#include <gtest/gtest.h>

#include "quorapp/client_backend/hex_text.h"
#include "quorlib/quorerr/no_rows.h"
#include "testing/store/backend_fixture.h"
#include "testing/store/test_rows.h"

namespace quor::client_backend {
namespace {

using namespace testing;

class OpenTest : public BackendFixture {};

TEST_F(OpenTest, OpensWithOrgsChannelsAndNewestChildrenCached) {
  for (int o = 0; o < 3; ++o) Store(MakeOrg(Id(o, 'o')));
  for (int c = 0; c < 5; ++c) Store(MakeChannel(Id(c, 'c'), Id(0, 'o')));
  // Channels 0 and 1 have session keys and member events; the later-stored one is newest.
  for (int c = 0; c < 2; ++c) {
    Store(MakeSessionKey(Id(10 + c, 'k'), Id(c, 'c'), 100));
    Store(MakeSessionKey(Id(20 + c, 'k'), Id(c, 'c'), 200));
    Store(MakeMember(Id(10 + c, 'm'), Id(c, 'c'), Id(1, 'a'), 100));
    Store(MakeMember(Id(20 + c, 'm'), Id(c, 'c'), Id(2, 'a'), 300));
  }

  // Opening again empties what the Store calls left in the caches, so the checks below see only
  // what opening itself loads.
  Open();
  // Three orgs and five channels. The session keys and member events are eight rows as well, but
  // they are not held here; only the ids of the newest ones are cached.
  EXPECT_EQ(internals().rowCache().Len(), 8u);
  for (int c = 0; c < 2; ++c) {
    // The row built here serves only to form the lookup key. Its empty id and time 0 do not keep
    // the stored child from being found.
    EXPECT_EQ(internals().newestChildren().Get(MakeSessionKey("", Id(c, 'c'), 0)->childLookupData()),
              Id(20 + c, 'k'));
    EXPECT_EQ(internals().newestChildren().Get(MakeMember("", Id(c, 'c'), "", 0)->childLookupData()),
              Id(20 + c, 'm'));
  }
  // Channel 4 has no session key, and the cache says so with nullopt, not with an empty id.
  EXPECT_EQ(internals().newestChildren().Get(MakeSessionKey("", Id(4, 'c'), 0)->childLookupData()),
            std::nullopt);
  // Two channels with two kinds of children each; channels 2 to 4 add nothing.
  EXPECT_EQ(internals().newestChildren().Len(), 4u);
}

TEST_F(OpenTest, RegistersTheFirstKeyRingOnlyOnce) {
  auto wrongType = internals().registerInitialKeyRingRow(MakeAccount(Id(1, 'a')));
  ASSERT_FALSE(wrongType);
  // The error names the type that was passed in, and the refused call leaves no ring registered,
  // as the next check shows.
  EXPECT_EQ(wrongType.error().Text(), "Not a AccountKeyRingRow: quor::client_backend::AccountRow");
  EXPECT_EQ(internals().initialKeyRingRow(), nullptr);

  auto ring = MakeKeyRing(Id(1, 'r'), Id(1, 'a'), 10);
  ASSERT_TRUE(internals().registerInitialKeyRingRow(ring));
  // Compared as pointers: the registered row is the very object passed in, not a copy.
  EXPECT_EQ(internals().initialKeyRingRow(), ring);

  Store(MakeKeyRing(Id(2, 'r'), Id(1, 'a'), 20));
  // A ring is both registered and stored by now, so a third one is refused even though its id is
  // new.
  auto again = internals().registerInitialKeyRingRow(MakeKeyRing(Id(3, 'r'), Id(1, 'a'), 30));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "There's already a KeyRing in the database");
}

TEST_F(OpenTest, KeyRingAtTimeFollowsStoredKeyRings) {
  const Bytes account = Id(1, 'a');
  Store(MakeKeyRing(Id(1, 'r'), account, 100));
  Store(MakeKeyRing(Id(2, 'r'), account, 200));
  auto asked = MakeAccount(account);
  // Looks up the newest key ring created at or before t. With rings at 100 and 200, 99 finds none,
  // 100 finds the first and 250 the second.
  auto at = [&](uint64_t t) {
    return internals().cachedHashAtTime(
        *asked, [] { return std::make_shared<AccountKeyRingRow>(); },
        keyRingAtTimeKey(account), "where parent=? order by creation_time desc", t,
        {OwnedArg::Blob(account)});
  };

  auto before = at(99);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Text(), "No such event: " + LowerHex(account) + " 99");
  // Callers can recognize this failure with IsNotFound and need not compare its text.
  EXPECT_TRUE(quorerr::IsNotFound(before.error()));
  EXPECT_EQ(at(100).value(), Id(1, 'r'));  // equal to a creation time: that key ring
  EXPECT_EQ(at(250).value(), Id(2, 'r'));

  // A new key ring drops the account's entry; the next lookup reads it.
  Store(MakeKeyRing(Id(3, 'r'), account, 300));
  EXPECT_EQ(at(400).value(), Id(3, 'r'));
}

// A row type without a creation time cannot be placed in time, so the lookup fails with an error
// that names the type.
TEST_F(OpenTest, AtTimeNeedsACreationTime) {
  LocalAccountRow asked;
  auto local = std::make_shared<LocalAccountRow>();
  local->Id = Id(1);
  Store(local);
  auto r = internals().cachedHashAtTime(
      asked, [] { return std::make_shared<LocalAccountRow>(); }, "k", "", 5, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "error: no GetCreationTime in quor::client_backend::LocalAccountRow");
}

TEST(InMemoryBackend, StoresAndReadsAccountRows) {
  dbutil::testing::TempDir dir;
  dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
  auto b = ClientBackend::NewInMemoryBackend(nullptr);
  ASSERT_TRUE(b) << b.error().Text();
  // A store in memory has no name, and gives empty text for it.
  EXPECT_EQ((*b)->StorageName(), "");
  {
    // The block ends the write transaction, closed and destroyed, before anything is read back.
    auto tx = (*b)->StartWriteTransaction();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(BackendInternals(**b).storeRow(**tx, MakeAccount(Id(1, 'a'))));
    ASSERT_TRUE((*tx)->Close());
  }
  // Storing put the row into the cache. Without this removal the lookup could be answered from
  // there and would prove nothing about the database.
  BackendInternals(**b).rowCache().Delete(Id(1, 'a'));
  auto found = (*b)->FindAccountRowByHash(Id(1, 'a'));
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ((*found)->Email, "alice");
  EXPECT_TRUE((*b)->Close());
}

}  // namespace
}  // namespace quor::client_backend
