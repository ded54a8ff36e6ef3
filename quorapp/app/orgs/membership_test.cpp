// The membership helpers on a real store: member lists from rows written directly (so that
// storage order and server time can disagree), and the two builders on a store holding
// real events (a bootstrapped account, an organisation and a channel of a peer's).

#include "quorapp/app/orgs/membership.h"

#include "quorlib/events/session_key_share.h"
#include "quorlib/quorerr/no_rows.h"
#include "quorlib/symmetric/symmetric.h"
#include "testing/log_capture.h"
#include "testing/store/ingest_world.h"
#include "testing/store/test_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace quor::client_backend::testing {
namespace {

using quorapp::createOneChannelMemberEvent;
using quorapp::createSharesForNewMember;
using quorapp::getChannelMembers;
using quorapp::getCurrentMemberState;
using quorapp::getLastOrgMemberEvent;
using quorapp::getOrgMembers;

std::shared_ptr<OrgMemberEventRow> OrgMember(BytesView id, BytesView org, BytesView account,
                                             std::string state, uint64_t time) {
  auto r = std::make_shared<OrgMemberEventRow>();
  r->Id = Bytes(id);
  r->Parent = Bytes(org);
  r->Account = Bytes(account);
  r->State = std::move(state);
  r->Creation_time = time;
  return r;
}

std::shared_ptr<ChannelMemberEventRow> ChannelMember(BytesView id, BytesView channel,
                                                     BytesView account, std::string state,
                                                     uint64_t time) {
  auto r = MakeMember(id, channel, account, time);
  r->State = std::move(state);
  return r;
}

template <class Row>
std::set<Bytes> Accounts(const std::vector<std::shared_ptr<Row>>& rows) {
  std::set<Bytes> out;
  for (const auto& r : rows) out.insert(r->Account);
  return out;
}

// ---- member lists from rows ----

class MemberRowsTest : public BackendFixture {
 protected:
  const Bytes org = Id(1, 'o'), channel = Id(2, 'c');
  const Bytes ann = Id(10, 'a'), ben = Id(11, 'a'), cid = Id(12, 'a');
  void SetUp() override {
    BackendFixture::SetUp();
    Store(MakeOrg(org));
    Store(MakeChannel(channel, org));
  }
};

TEST_F(MemberRowsTest, CurrentMembersTable) {
  // ann: "m" then "b" (by time and by storage) -> gone. ben: "m" only. cid: the "b" is
  // stored last but is older by server time -> an organisation member by time.
  Store(OrgMember(Id(20), org, ann, "m", 100));
  Store(OrgMember(Id(21), org, ann, "b", 200));
  Store(OrgMember(Id(22), org, ben, "a", 110));
  Store(OrgMember(Id(23), org, cid, "m", 300));
  Store(OrgMember(Id(24), org, cid, "b", 120));
  auto members = getOrgMembers(*backend_, org);
  ASSERT_TRUE(members) << members.error().Text();
  EXPECT_EQ(Accounts(*members), (std::set<Bytes>{ben, cid}));

  // Channel: ben's newest by row id is "m" though an older-stored "b" has a later time;
  // cid is stored last as "b" (removed) though an "a" is newer by time; ann is not in the
  // organisation any more and is dropped with the line.
  Store(ChannelMember(Id(30), channel, ben, "b", 500));
  Store(ChannelMember(Id(31), channel, ben, "m", 400));
  Store(ChannelMember(Id(32), channel, cid, "a", 600));
  Store(ChannelMember(Id(33), channel, cid, "b", 450));
  Store(ChannelMember(Id(34), channel, ann, "m", 700));
  quor::testing::LogCapture log(quor::testing::CaptureSink::Form::kBody);
  auto in_channel = getChannelMembers(*backend_, org, channel);
  ASSERT_TRUE(in_channel) << in_channel.error().Text();
  ASSERT_EQ(in_channel->size(), 1u);
  EXPECT_EQ((*in_channel)[0]->Account, ben);
  EXPECT_EQ((*in_channel)[0]->Id, Id(31));
  const std::string line = "skipping account " + util::HexLower(ann) + " because not org-member";
  EXPECT_EQ(log.Lines(), std::vector<std::string>{line});  // no level word in front

  // The current state goes by server time: ben's "b" of time 500.
  auto ben_row = MakeAccount(ben, "ben");
  Store(ben_row);
  auto channel_row = backend_->FindChannelRowByHash(channel);
  ASSERT_TRUE(channel_row);
  auto state = getCurrentMemberState(*backend_, **channel_row, ben);
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(*state, 'b');
}

TEST_F(MemberRowsTest, EqualServerTimesTakeTheLaterStored) {
  Store(OrgMember(Id(20), org, ann, "m", 100));
  Store(OrgMember(Id(21), org, ann, "b", 100));
  Store(OrgMember(Id(22), org, ben, "b", 100));
  Store(OrgMember(Id(23), org, ben, "m", 100));
  auto members = getOrgMembers(*backend_, org);
  ASSERT_TRUE(members) << members.error().Text();
  EXPECT_EQ(Accounts(*members), (std::set<Bytes>{ben}));
}

TEST_F(MemberRowsTest, NoMemberEvents) {
  auto members = getOrgMembers(*backend_, org);
  ASSERT_TRUE(members);
  EXPECT_TRUE(members->empty());
  auto in_channel = getChannelMembers(*backend_, org, channel);
  ASSERT_TRUE(in_channel);
  EXPECT_TRUE(in_channel->empty());

  auto last = getLastOrgMemberEvent(*backend_, org);
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().Is(quorerr::ErrNoRows)) << last.error().Text();
  EXPECT_EQ(last.error().Text().rfind("LastMemberEvent(" + util::HexLower(org) + ") failed: ", 0), 0u)
      << last.error().Text();
  auto channel_row = backend_->FindChannelRowByHash(channel);
  ASSERT_TRUE(channel_row);
  auto newest = backend_->LastMemberEventRow(**channel_row);
  ASSERT_FALSE(newest);
  EXPECT_TRUE(newest.error().Is(quorerr::ErrNoRows)) << newest.error().Text();

  auto unknown = getLastOrgMemberEvent(*backend_, Id(99, 'o'));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text().rfind("FindOrgByHash(" + util::HexLower(Id(99, 'o')) + ") failed: ", 0), 0u);
}

TEST_F(MemberRowsTest, EmptyStateIsReportedNotRead) {
  Store(MakeAccount(ann, "ann"));
  Store(ChannelMember(Id(30), channel, ann, "", 100));
  auto channel_row = backend_->FindChannelRowByHash(channel);
  ASSERT_TRUE(channel_row);
  auto state = getCurrentMemberState(*backend_, **channel_row, ann);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Text(), "channelRow.ChannelMemberEventRowAtTime() failed: member event " +
                                      util::HexLower(Id(30)) + " has no state");
}

// ---- the builders on real events ----

class MemberEventsTest : public IngestFixture {};

TEST_F(MemberEventsTest, ChannelMemberEventNeedsTheOwnShareOfTheNewestKey) {
  ChannelEvents ch = MakeChannel("general");
  StoreOk(ch.events);
  auto channel_row = backend_->FindChannelRowByHash(ch.channel);
  ASSERT_TRUE(channel_row);

  // With the share: an event authored by the local key ring on the newest key.
  auto made = createOneChannelMemberEvent(*backend_, ch.org, **channel_row, carol_->AccountHash(),
                                          'm', Bytes("prev"));
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->Header.AuthorHash, OwnKeyRing());

  // A newer key of which the local account holds no share.
  Store(MakeSessionKey(Id(77, 'k'), ch.channel, ~uint64_t{0} >> 2));
  auto refused = createOneChannelMemberEvent(*backend_, ch.org, **channel_row,
                                             carol_->AccountHash(), 'm', Bytes("prev"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().rfind("SessionKeyShare failed: ", 0), 0u)
      << refused.error().Text();
}

TEST_F(MemberEventsTest, SharesForNewMemberOpenToEachKeyInKeyRowOrder) {
  auto own_ring = backend_->MyKeyRingRow();
  ASSERT_TRUE(own_ring);
  auto carol_ring = backend_->FindAccountKeyRingRowByHash(carol_->KeyRingHash());
  ASSERT_TRUE(carol_ring);
  auto bob_ring = backend_->FindAccountKeyRingRowByHash(bob_->KeyRingHash());
  ASSERT_TRUE(bob_ring);

  // A channel without keys: no shares.
  const Bytes empty_channel = Id(5, 'c');
  Store(MakeOrg(Id(5, 'o')));
  Store(testing::MakeChannel(empty_channel, Id(5, 'o')));
  auto none = createSharesForNewMember(*backend_, empty_channel, **own_ring, **carol_ring);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  // Three keys, each with the local account's share boxed by bob, stored out of time order.
  const Bytes channel = Id(6, 'c');
  Store(MakeOrg(Id(6, 'o')));
  Store(testing::MakeChannel(channel, Id(6, 'o')));
  const auto bob_box = bob_->box->EncrypterForPublicKey((*own_ring)->Public_key);
  std::vector<Bytes> keys, key_ids;
  const uint64_t times[] = {300, 100, 200};
  for (int i = 0; i < 3; ++i) {
    auto key = MustOk(symmetric::NewFromRandom(), "NewFromRandom");
    keys.push_back(key.Hash());
    key_ids.push_back(Id(40 + i, 'k'));
    Store(MakeSessionKey(key_ids.back(), channel, times[i]));
    auto share = std::make_shared<ChannelSessionKeyShareRow>();
    share->Id = Id(50 + i, 's');
    share->Parent = key_ids.back();
    share->Author_keyring = bob_->KeyRingHash();
    share->Recipient_keyring = OwnKeyRing();
    share->Recipient = OwnAccount();
    share->Author = bob_->AccountHash();
    share->Content = MustOk(key.CipherText(bob_box), "CipherText");
    share->Creation_time = times[i];
    Store(share);
  }
  auto shares = createSharesForNewMember(*backend_, channel, **own_ring, **carol_ring);
  ASSERT_TRUE(shares) << shares.error().Text();
  ASSERT_EQ(shares->size(), 3u);
  const auto opener = carol_->box->DecrypterForPublicKey((*own_ring)->Public_key);
  for (size_t i = 0; i < 3; ++i) {
    const events::Event& e = (*shares)[i];
    const auto* part = e.As<events::EventPartChannelSessionKeyShare>();
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(e.Header.ParentHash, key_ids[i]) << i;
    EXPECT_EQ(part->RecipientKeyringHash, carol_->KeyRingHash());
    auto opened = symmetric::NewFromCipherText(opener, part->Content);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(opened->Hash(), keys[i]) << i;
  }
}

}  // namespace
}  // namespace quor::client_backend::testing
