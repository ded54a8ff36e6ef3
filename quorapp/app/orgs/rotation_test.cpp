// The channel key rotation builder on a store holding real events: a peer's organisation
// and channel of which the local account is a member.

#include "quorapp/app/orgs/rotation.h"

#include "quorapp/app/orgs/membership.h"
#include "quorlib/events/session_key.h"
#include "quorlib/events/session_key_share.h"
#include "quorlib/util/hex.h"
#include "testing/log_capture.h"
#include "testing/store/ingest_world.h"
#include "testing/store/test_rows.h"

#include <gtest/gtest.h>

namespace quor::client_backend::testing {
namespace {

using quorapp::buildChannelKeyRotation;
using quorapp::enumerateLastMessagePerCategory;

// Checks the rotation builder and the category lookup against a real store. SetUp makes a channel,
// stores its events and keeps the channel's row for the category test. The tests compare a built
// bucket with the member list, add a member who has no key ring and expect the build to fail with
// an empty bucket, and store messages one category at a time. The last test ends by dropping the
// message table, so it has to do that after its other checks.
class RotationTest : public IngestFixture {
 protected:
  void SetUp() override {
    IngestFixture::SetUp();
    // A fatal assertion in the base SetUp leaves just that function, so it has to be asked for
    // here before the fixture's data is used.
    if (HasFatalFailure()) return;
    ch_ = MakeChannel("general");
    StoreOk(ch_.events);
    auto row = backend_->FindChannelRowByHash(ch_.channel);
    ASSERT_TRUE(row) << row.error().Text();
    channel_ = *row;
  }
  ChannelEvents ch_;
  std::shared_ptr<ChannelRow> channel_;
};

TEST_F(RotationTest, KeyThenOneShareForEveryCurrentMemberInListOrder) {
  // The capture must be alive before the build runs, because the lines counted below are logged
  // during it.
  quor::testing::LogCapture log(quor::testing::CaptureSink::Form::kBody);
  events::EventBucket bucket;
  auto rotation = buildChannelKeyRotation(*backend_, "RotateChannelSessionKey", ch_.org,
                                          ch_.channel, bucket);
  ASSERT_TRUE(rotation) << rotation.error().Text();
  auto members = quorapp::getChannelMembers(*backend_, ch_.org, ch_.channel);
  ASSERT_TRUE(members);
  // The key event stands at index 0 and the share of member i at i + 1, so two members would mean
  // three events.
  ASSERT_EQ(bucket.size(), 1 + members->size());
  const auto* key = bucket[0].As<events::EventPartChannelSessionKey>();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(bucket[0].Header.PrevHash, ch_.key);
  EXPECT_EQ(bucket[0].Header.AuthorHash, OwnKeyRing());
  EXPECT_EQ(key->KeyHash, rotation->key.Hash());
  EXPECT_EQ(key->LastMsgCategories, "");  // no message stored
  EXPECT_TRUE(key->LastMsgPerCategory.empty());
  for (size_t i = 0; i < members->size(); ++i) {
    const auto* share = bucket[i + 1].As<events::EventPartChannelSessionKeyShare>();
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(bucket[i + 1].Header.ParentHash, bucket[0].Footer.Hash);
    // A share names a key ring, not an account. The ring's parent is therefore compared with the
    // member at the same index, which also checks the order of the shares.
    auto ring = backend_->FindAccountKeyRingRowByHash(share->RecipientKeyringHash);
    ASSERT_TRUE(ring);
    EXPECT_EQ((*ring)->Parent, (*members)[i]->Account) << i;
    EXPECT_EQ(log.sink().Count("RotateChannelSessionKey: added session key share for account " +
                               util::HexLower((*members)[i]->Account)),
              1u);
  }
  // The local account's own share opens to the new key.
  const auto& own_share = *bucket[1 + [&] {
    for (size_t i = 0; i < members->size(); ++i) {
      if ((*members)[i]->Account == OwnAccount()) return i;
    }
    // If the local account were not in the list, this would pick the first member's share and the
    // check below would fail. It is spelled size_t because both returns of the lambda must deduce
    // the same type.
    return size_t{0};
  }()].As<events::EventPartChannelSessionKeyShare>();
  EXPECT_EQ(own_share.RecipientKeyringHash, OwnKeyRing());
}

TEST_F(RotationTest, MemberWithoutKeyRingFailsTheWholeRotation) {
  // dave is an organisation and channel member whose key ring this store never got.
  const Bytes dave = Id(9, 'a');
  // The account row is stored so that the MemberRow step succeeds and the failure comes from the
  // key ring lookup after it.
  Store(MakeAccount(dave, "dave"));
  auto org_member = std::make_shared<OrgMemberEventRow>();
  org_member->Id = Id(9, 'o');
  org_member->Parent = ch_.org;
  org_member->Account = dave;
  org_member->State = "m";
  // The complement is taken before the shift, which gives 2^62 - 1: a very late time that still
  // fits a signed 64-bit column.
  org_member->Creation_time = ~uint64_t{0} >> 2;
  Store(org_member);
  Store(MakeMember(Id(9, 'm'), ch_.channel, dave, ~uint64_t{0} >> 2));
  events::EventBucket bucket;
  auto rotation = buildChannelKeyRotation(*backend_, "RotateChannelSessionKey", ch_.org,
                                          ch_.channel, bucket);
  ASSERT_FALSE(rotation);
  // With start position 0, rfind can match at the beginning only, so this checks the prefix and
  // leaves the rest of the text open.
  EXPECT_EQ(rotation.error().Text().rfind("memberAccountRow.LatestKeyRingRow() failed: ", 0), 0u)
      << rotation.error().Text();
  // The key event was already built when dave's lookup failed, so an empty bucket shows that no
  // partial result gets out.
  EXPECT_TRUE(bucket.empty());
}

TEST_F(RotationTest, LastMessagePerCategory) {
  auto base = enumerateLastMessagePerCategory(*backend_, *channel_);
  ASSERT_TRUE(base) << base.error().Text();
  EXPECT_EQ(base->categories, "");
  EXPECT_TRUE(base->hashes.empty());

  // Category 2 alone, then both: 1 first, the hashes in the same order.
  Store(MakeMessage(ch_.channel, Id(2, 'x'), ~uint64_t{0} >> 3, 2));
  auto two = enumerateLastMessagePerCategory(*backend_, *channel_);
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(two->categories, "2");
  EXPECT_EQ(two->hashes, Id(2, 'x'));
  // Category 1 is stored after category 2 with the same time, yet is expected first: the order
  // comes from the lookup's own category list, not from the order of storing.
  Store(MakeMessage(ch_.channel, Id(1, 'x'), ~uint64_t{0} >> 3, 1));
  auto both = enumerateLastMessagePerCategory(*backend_, *channel_);
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ(both->categories, "1, 2");
  Bytes want = Id(1, 'x');
  const Bytes second = Id(2, 'x');
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(both->hashes, want);

  // The channel's message table gone: the lookup fails for another reason than "no
  // message", and so does the read, instead of naming no message for the categories.
  const std::string schema = backend_->channelSchemaName(ch_.channel);
  InChannelWrite(ch_.channel, [&](WriteTx& tx) {
    auto dropped = tx.Exec("drop table " + schema + ".message");
    ASSERT_TRUE(dropped) << dropped.error().Text();
  });
  Open();  // no cached newest message
  // channel_ was read before the store was opened again, so the row is fetched anew for this call.
  auto reopened = backend_->FindChannelRowByHash(ch_.channel);
  ASSERT_TRUE(reopened) << reopened.error().Text();
  auto failed = enumerateLastMessagePerCategory(*backend_, **reopened);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text().rfind("enumerateLastMessagePerCategory failed: ", 0), 0u)
      << failed.error().Text();
}

}  // namespace
}  // namespace quor::client_backend::testing
