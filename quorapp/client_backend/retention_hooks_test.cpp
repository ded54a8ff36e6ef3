// The store's retention and server-hint operations over a real store: the retention manager
// made at open, a pass over stored message rows and the row cache, and hints gathered from
// stored rows.

#include <gtest/gtest.h>

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/retention/retention.h"
#include "quorlib/events/bucket.h"
#include "quorlib/events/device.h"
#include "quorlib/events/message.h"
#include "quorlib/events/message_deletion.h"
#include "quorlib/quorerr/no_rows.h"
#include "testing/store/backend_fixture.h"
#include "testing/store/test_rows.h"

namespace quor::client_backend {
namespace {

using namespace testing;

const Bytes kChannel = Id(1, 'c');
// Times in this file are milliseconds, the unit message rows and the retention day share.
constexpr uint64_t kDay = 86'400'000;
// An exact multiple of kDay, so D - 3 * kDay and D - 2 * kDay fall on whole-day boundaries before
// it.
constexpr uint64_t D = 20000 * kDay;

class StoreHooksTest : public BackendFixture {};

// Open() builds the store anew after the write, so the policy checked below has to come from the
// table and not from the manager that stored it.
TEST_F(StoreHooksTest, OpeningLoadsTheStoredPolicies) {
  InWrite([&](WriteTx& tx) { ASSERT_TRUE(internals().SetRetentionPolicy(tx, kChannel, 1, 30, 5)); });
  Open();
  EXPECT_EQ(internals().retention().getPolicy(kChannel, 1), (retentionEntry{{30, 5}, 0}));
  // A category without a stored policy yields a default entry, not an error.
  EXPECT_EQ(internals().retention().getPolicy(kChannel, 2), retentionEntry{});
  backend_->SetDayForRetentionPolicy(D);
  EXPECT_EQ(internals().retention().CurrentDate(), D);
}

TEST_F(StoreHooksTest, OpeningFailsWhenTheRetentionTableCannotBeRead) {
  InWrite([](WriteTx& tx) { ASSERT_TRUE(tx.Exec("drop table channel_retention")); });
  // The fixture's store is released first, so that New below is the only one opening this storage
  // name.
  backend_.reset();
  auto b = ClientBackend::New(kFixtureStorageName, secrets_);
  ASSERT_FALSE(b);
  // SQLite's message is kept behind the name of the step that failed, so a failed open can be
  // traced to its table.
  EXPECT_EQ(b.error().Text(), "loadChannelRetention failed: no such table: channel_retention");
}

TEST_F(StoreHooksTest, APassForgetsTheCachedRowsOfWhatItDeletedOrEmptied) {
  // Stored rows are cached; reading them back answers from the cache.
  Store(MakeMessage(kChannel, Id(1, 'm'), D - 3 * kDay, 1, "first words"));
  Store(MakeMessage(kChannel, Id(2, 'm'), D - 2 * kDay, 1, "second words"));
  // Shows that the row is readable before the pass; the checks after it then prove that the old
  // contents were dropped.
  ASSERT_TRUE(backend_->FindMessageRowByHash(Id(2, 'm'), kChannel));
  // Only age decides here: the count limit is the largest int32_t, while one day is allowed and
  // the messages are three and two days old at D, so both are past the limit.
  InWrite([&](WriteTx& tx) { ASSERT_TRUE(internals().SetRetentionPolicy(tx, kChannel, 1, 1, 0x7fffffff)); });
  backend_->SetDayForRetentionPolicy(D);

  ASSERT_TRUE(backend_->ApplyRetentionPolicy(kChannel));

  auto gone = backend_->FindMessageRowByHash(Id(1, 'm'), kChannel);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(quorerr::IsNotFound(gone.error())) << gone.error().Text();
  // Message 2 is as expired as message 1 but is the newest of its chain, so its row stays and only
  // its contents go.
  auto kept = backend_->FindMessageRowByHash(Id(2, 'm'), kChannel);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_TRUE((*kept)->Data.empty());
  EXPECT_TRUE((*kept)->Deletion_token.empty());
  EXPECT_EQ((*kept)->Text, "");
  // Both texts contain "words", so a full-text row left behind for either message would show up
  // here.
  auto found = backend_->SearchMessages(kChannel, "words");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_TRUE(found->empty());
  // The emptied row is still the end of the regular chain.
  auto last = backend_->LatestMessageInChannelForCategory(kChannel, 1);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)->Id, Id(2, 'm'));
}

// A 48-byte server hint naming `id`.
Bytes Hint(BytesView id) { return "hint" + Bytes(id) + Bytes(12, 'h'); }

TEST_F(StoreHooksTest, HintsOfADeletionComeFromTheStoredRows) {
  const Bytes account = Id(1, 'a'), keyRing = Id(1, 'k'), org = Id(1, 'o'), key = Id(1, 's');
  auto a = MakeAccount(account);
  a->Server_hint = Hint(account);
  Store(a);
  auto k = MakeKeyRing(keyRing, account, 1000);
  k->Server_hint = Hint(keyRing);
  Store(k);
  Store(MakeOrg(org));
  Store(MakeChannel(kChannel, org));
  auto sk = MakeSessionKey(key, kChannel, 1000);
  sk->Server_hint = Hint(key);
  Store(sk);
  // Message 4 is not among the deleted ones; it serves as the previous hash of the deletion, so
  // its hint is reached by another route.
  for (int n = 1; n <= 4; ++n) {
    auto m = MakeMessage(kChannel, Id(n, 'm'), 1000 + n);
    m->Server_hint = Hint(Id(n, 'm'));
    Store(m);
  }

  auto part = std::make_shared<events::EventPartMessageDeletion>();
  part->Messages = {Id(1, 'm'), Id(2, 'm'), Id(3, 'm')};
  events::Event deletion(part);
  deletion.Header.ParentHash = key;
  deletion.Header.PrevHash = Id(4, 'm');
  deletion.Header.AuthorHash = keyRing;
  quorhints::ServerHints hints;
  auto r = backend_->GatherBucketHints(std::vector<events::Event>{deletion}, hints);
  ASSERT_TRUE(r) << r.error().Text();
  quorhints::ServerHints want;
  // The event names six of these ids itself; the account is reached only through the stored author
  // key ring. The org and the channel are stored too, but no hint of theirs is expected.
  for (const Bytes& id : {key, Id(4, 'm'), Id(1, 'm'), Id(2, 'm'), Id(3, 'm'), keyRing, account}) {
    want.Add(id, Hint(id));
  }
  EXPECT_EQ(hints, want);
}

// The test stores neither the key ring nor the session key the message names, so the lookup for
// its hints finds no row.
TEST_F(StoreHooksTest, HintsOfAnEventWithAnUnknownAuthorFailTheBucket) {
  auto message = events::ConstructMessageEvent(Id(9, 'k'), 1, events::ChainKnowledgeFull, "x", {},
                                               Id(8, 's'), "", false);
  ASSERT_TRUE(message);
  events::EventBucket bucket;
  // This event comes first in the bucket, yet the error names the message part, so a device event
  // without a stored author does not fail the gathering.
  bucket.push_back(events::Event(std::make_shared<events::EventPartDevice>()));
  bucket.push_back(*message);
  quorhints::ServerHints hints;
  auto r = backend_->GatherBucketHints(bucket, hints);
  ASSERT_FALSE(r);
  // rfind with position 0 matches only at the start, which leaves the wrapped error's own text
  // open.
  EXPECT_EQ(r.error().Text().rfind("GatherHints failed for EventPartMessage: ", 0), 0u)
      << r.error().Text();
  // The added prefix must not hide the kind of the error, since callers test it with IsNotFound.
  EXPECT_TRUE(quorerr::IsNotFound(r.error()));
  EXPECT_TRUE(hints.empty());
}

}  // namespace
}  // namespace quor::client_backend
