// The record views of account, key ring, organisation and channel-level rows, as the event
// rules reach them through the store's lookups, and the session keys opened from shares.

#include <gtest/gtest.h>

#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/client_backend/hex_text.h"
#include "quorlib/quorerr/no_rows.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/canonical.h"
#include "testing/store/views_fixture.h"

namespace quor::client_backend {
namespace {

using namespace testing;

class AccountViewsTest : public ViewsFixture {};

TEST_F(AccountViewsTest, TheUserNameIsTheProfileItemElseTheEmail) {
  AddAccount(kMe, "me@example.test", true);
  auto view = backend_->FindAccountByHash(kMe);
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ((*view)->GetUsername(), "me@example.test");

  // The item is stored after the view was handed out, and the view is not fetched again.
  // GetUsername must therefore consult the store on each call instead of keeping its first answer,
  // the email.
  auto item = std::make_shared<ProfileRow>();
  item->Id = Id(1, 'p');
  item->Author = kMe;
  item->Item = "username";
  item->Content = "Alice";
  Store(item);
  EXPECT_EQ((*view)->GetUsername(), "Alice");

  auto server = (*view)->GetParent();
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_EQ((*server)->GetHash(), kServer);
  EXPECT_EQ((*server)->GetServerHint(), "");
}

// Key rings at 10 (the first), 100 and 200: the one in force at t is the one with the
// greatest creation time not after t.
TEST_F(AccountViewsTest, KeyRingsAtATimeAndNewest) {
  // AddAccount also stores the account's first key ring, which the cases below expect as Id(1,
  // 'k'); the two rings stored next continue that numbering.
  AddAccount(kMe, "me", true);
  Store(KeyRing(Id(2, 'k'), kMe, 100, true).row);
  Store(KeyRing(Id(3, 'k'), kMe, 200, true).row);
  auto account = *backend_->FindAccountByHash(kMe);

  // The cases sit on both sides of each creation time. At 99 ring 1 is still in force and at 100
  // ring 2 already is, so the bound is inclusive; 5000 shows that the newest ring has no end.
  struct Case {
    uint64_t t;
    Bytes want;  // empty: none in force
  } cases[] = {{9, ""}, {10, Id(1, 'k')}, {99, Id(1, 'k')}, {100, Id(2, 'k')},
               {150, Id(2, 'k')}, {200, Id(3, 'k')}, {5000, Id(3, 'k')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    auto ring = account->AccountKeyRingAtTime(c.t);
    if (c.want.empty()) {
      ASSERT_FALSE(ring);
      // The text ends with the time asked for. The 9 can be written out because {9, ""} is the
      // only case without a ring; another such case would need its own number here.
      EXPECT_EQ(ring.error().Text(), "No such event: " + LowerHex(kMe) + " 9");
      EXPECT_TRUE(quorerr::IsNotFound(ring.error()));
    } else {
      ASSERT_TRUE(ring) << ring.error().Text();
      EXPECT_EQ((*ring)->GetHash(), c.want);
    }
  }
  auto newest = account->LatestKeyRing();
  ASSERT_TRUE(newest) << newest.error().Text();
  EXPECT_EQ((*newest)->GetHash(), Id(3, 'k'));

  // A key ring stored later is seen by the next lookup at a time.
  Store(KeyRing(Id(4, 'k'), kMe, 300, true).row);
  // Time 5000 gave ring 3 in the loop above, so an answer remembered per time would fail here.
  EXPECT_EQ((*account->AccountKeyRingAtTime(5000))->GetHash(), Id(4, 'k'));
  EXPECT_EQ((*account->LatestKeyRing())->GetHash(), Id(4, 'k'));
}

TEST_F(AccountViewsTest, AnAccountWithoutKeyRingHasNoNewest) {
  // The account is built and stored by hand because AddAccount would give it a key ring as well.
  auto account = MakeAccount(kOther, "other");
  account->Parent = kServer;
  Store(account);
  auto newest = (*backend_->FindAccountByHash(kOther))->LatestKeyRing();
  ASSERT_FALSE(newest);
  EXPECT_TRUE(quorerr::IsNotFound(newest.error())) << newest.error().Text();
}

TEST_F(AccountViewsTest, OwnKeyRingsKeyPairsAndSignatures) {
  TestKeyRing mine = AddAccount(kMe, "me", true);
  TestKeyRing rotated = KeyRing(Id(5, 'k'), kMe, 100, true);
  Store(rotated.row);
  TestKeyRing theirs = AddAccount(kOther, "other", false);

  // Both the first ring and the later one must open: storing a newer ring does not make the older
  // one's secret keys unusable. The opened pairs are compared with the ones the fixture generated.
  for (const TestKeyRing* k : {&mine, &rotated}) {
    auto view = *backend_->FindAccountKeyRingByHash(k->row->Id);
    EXPECT_TRUE(view->IsMyKeyRing());
    auto box = KeyPair(*backend_, *k->row);
    ASSERT_TRUE(box) << box.error().Text();
    EXPECT_TRUE(box->Equal(*k->box));
    auto sign = SignKeyPair(*backend_, *k->row);
    ASSERT_TRUE(sign) << sign.error().Text();
    EXPECT_TRUE(sign->Equal(*k->sign));
  }

  auto other = *backend_->FindAccountKeyRingByHash(theirs.row->Id);
  // For another account's ring the check yields an error naming the ring and the local account,
  // not a plain false.
  auto mineCheck = other->IsMyKeyRing();
  ASSERT_FALSE(mineCheck);
  EXPECT_EQ(mineCheck.error().Text(), "KeyRing " + LowerHex(theirs.row->Id) +
                                          " does not have " + LowerHex(kMe) + " as parent account");
  EXPECT_FALSE(KeyPair(*backend_, *theirs.row));  // no secret keys are stored for it
  EXPECT_FALSE(SignKeyPair(*backend_, *theirs.row));
  auto parent = other->GetParent();
  ASSERT_TRUE(parent);
  EXPECT_EQ((*parent)->GetHash(), kOther);

  // Signatures over the canonical array of the parts, under the event context.
  std::vector<Bytes> parts = {"EventPartProfile", "4", Bytes("\0x", 2)};
  Bytes signature = *theirs.sign->Sign(util::JoinStringToBeSigned(parts), types::EventSignatureContext);
  EXPECT_TRUE(other->VerifySignature(parts, signature));
  // The length is given because the part starts with a zero byte, which would end a C string at
  // once. Only the byte after the zero differs from the signed part, so a check that stopped at
  // the zero would wrongly accept the signature.
  std::vector<Bytes> changed = {"EventPartProfile", "4", Bytes("\0y", 2)};
  EXPECT_FALSE(other->VerifySignature(changed, signature));
  // Same key and same parts, but signed under the update context: the context is bound into the
  // signature, so one made for another purpose must not pass as an event signature.
  EXPECT_FALSE(other->VerifySignature(parts, *theirs.sign->Sign(util::JoinStringToBeSigned(parts),
                                                                types::UpdateSignatureContext)));
  // The signature is valid, but for the other account's ring; the own ring must refuse it.
  EXPECT_FALSE((*backend_->FindAccountKeyRingByHash(mine.row->Id))->VerifySignature(parts, signature));
}

TEST_F(AccountViewsTest, WithoutTheLevel2SecretNoKeyPairOpens) {
  TestKeyRing mine = AddAccount(kMe, "me", true);
  // Only the secret goes; the key ring row stays stored. The failure below therefore comes from
  // the missing secret, and its text arrives without a prefix.
  ASSERT_TRUE(storage_->RemoveLevel2Secret(kFixtureStorageName));
  auto box = KeyPair(*backend_, *mine.row);
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error().Text(), "Not found");
}

// Starts each test with the local account and an organisation written by that account's key ring,
// but without member events; tests add those through Member, in the order they want them stored.
class OrgViewsTest : public ViewsFixture {
 protected:
  void SetUp() override {
    ViewsFixture::SetUp();
    // The account comes first because its key ring's id is written into the organisation as the
    // author key ring.
    me_ = AddAccount(kMe, "me", true);
    auto org = MakeOrg(kOrg);
    org->Author = kMe;
    org->Author_keyring = me_.row->Id;
    Store(org);
  }
  // A member event of `account` in the organisation, created at `time`.
  void Member(int n, BytesView account, uint64_t time, const char* state) {
    // The id is made from n, so each call within a test needs its own n. The order of the calls is
    // the storage order the lookups go by, whatever `time` says.
    auto r = std::make_shared<OrgMemberEventRow>();
    r->Id = Id(n, 'o');
    r->Parent = kOrg;
    r->Account = Bytes(account);
    r->State = state;
    r->Creation_time = time;
    Store(r);
  }
  const Bytes kOrg = Id(1, 'g');
  TestKeyRing me_;
};

// The member event in force at a time is the last one stored among those created at or
// before it, not the one with the latest creation time.
TEST_F(OrgViewsTest, MemberEventsAtATimeGoByStorageOrder) {
  Member(1, kMe, 100, "o");
  Member(2, kOther, 300, "m");
  Member(3, kMe, 200, "a");
  Member(4, kMe, 150, "b");  // stored last, created before event 3
  auto org = *backend_->FindOrgByHash(kOrg);
  auto me = *backend_->FindAccountByHash(kMe);

  // At 199 events 1 and 4 qualify, created at 100 and 150, and 4 was stored last. At 250 event 3,
  // created at 200, qualifies too and is the latest by creation time, yet 4 still wins. At 300 the
  // other account's event 2 joins for want_any, but it was stored before 4.
  struct Case {
    uint64_t t;
    Bytes want_mine, want_any;  // empty: none
  } cases[] = {{99, "", ""},
               {100, Id(1, 'o'), Id(1, 'o')},
               {199, Id(4, 'o'), Id(4, 'o')},
               {250, Id(4, 'o'), Id(4, 'o')},
               {300, Id(4, 'o'), Id(4, 'o')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    auto mine = org->OrgMemberEventAtTime(*me, c.t);
    auto any = org->LastOrgMemberEventAtTime(c.t);
    if (c.want_mine.empty()) {
      ASSERT_FALSE(mine);
      // This is the text of WrongNumberOfRows(0), which wraps the no-rows error; that is why
      // IsNotFound holds as well.
      EXPECT_EQ(mine.error().Text(), "Wrong number or rows: 0");
      EXPECT_TRUE(quorerr::IsNotFound(mine.error()));
      ASSERT_FALSE(any);
      EXPECT_TRUE(quorerr::IsNotFound(any.error()));
      continue;
    }
    ASSERT_TRUE(mine) << mine.error().Text();
    EXPECT_EQ((*mine)->GetHash(), c.want_mine);
    ASSERT_TRUE(any) << any.error().Text();
    EXPECT_EQ((*any)->GetHash(), c.want_any);
  }
  Member(5, kOther, 400, "b");
  // The lookups above cached this account's events; one stored after them is seen, and
  // another account's event is not taken for it.
  EXPECT_EQ((*org->OrgMemberEventAtTime(*me, 500))->GetHash(), Id(4, 'o'));
  Member(6, kMe, 450, "m");
  EXPECT_EQ((*org->OrgMemberEventAtTime(*me, 500))->GetHash(), Id(6, 'o'));
  // Event 6 was created at 450, after the time asked for, so event 4 is the answer again although
  // it is no longer the last one stored.
  EXPECT_EQ((*org->OrgMemberEventAtTime(*me, 300))->GetHash(), Id(4, 'o'));
  // This lookup takes neither an account nor a time. Event 6 is last both in storage and by
  // creation time, so either order gives it here.
  auto newest = org->LastMemberEvent();
  ASSERT_TRUE(newest) << newest.error().Text();
  EXPECT_EQ((*newest)->GetHash(), Id(6, 'o'));
  EXPECT_EQ((*newest)->GetState(), "m");
  EXPECT_EQ(*(*newest)->GetServerCreationTime(), 450u);
  EXPECT_EQ((*(*newest)->GetParent())->GetHash(), kOrg);
}

TEST_F(OrgViewsTest, ParentAndAuthorKeyRing) {
  auto org = *backend_->FindOrgByHash(kOrg);
  auto ring = org->GetAuthorKeyRing();
  ASSERT_TRUE(ring) << ring.error().Text();
  EXPECT_EQ((*ring)->GetHash(), me_.row->Id);
  auto server = org->GetParent();
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_EQ((*server)->GetHash(), kServer);
  // No member event was stored in this test; the empty case must be a not-found error, not a
  // success holding a null view.
  auto none = org->LastMemberEvent();
  ASSERT_FALSE(none);
  EXPECT_TRUE(quorerr::IsNotFound(none.error()));
}

// ---- Channel-level rows ----

class ChannelViewsTest : public ViewsFixture {
 protected:
  void SetUp() override {
    ViewsFixture::SetUp();
    me_ = AddAccount(kMe, "me", true);
    // Added with false, so the other account's secret keys exist only in them_: the test can box
    // and sign as that account, while the backend cannot open its key pairs.
    them_ = AddAccount(kOther, "other", false);
    Store(MakeOrg(kOrg));
    Store(MakeChannel(kChannel, kOrg));
    auto key = MakeSessionKey(kKey, kChannel, 100);
    key->Author = kOther;
    key->Author_keyring = them_.row->Id;
    Store(key);
    // The key is made after the session key row and is not written to it. It reaches the backend
    // only inside the boxes that Share makes.
    session_ = std::make_shared<symmetric::SymmetricKey>(std::move(*symmetric::NewFromRandom()));
  }

  // A share of the session key from the other account to `recipient_ring` of `recipient`,
  // boxed with the other account's key pair for that key ring's public key.
  std::shared_ptr<ChannelSessionKeyShareRow> Share(int n, const TestKeyRing& recipient_ring,
                                                   BytesView recipient) {
    auto s = std::make_shared<ChannelSessionKeyShareRow>();
    s->Id = Id(n, 'h');
    s->Parent = kKey;
    s->Author = kOther;
    s->Author_keyring = them_.row->Id;
    // The recipient account and the recipient key ring are set independently, so a test can
    // address a share to one account but box it for another's ring.
    s->Recipient = Bytes(recipient);
    s->Recipient_keyring = recipient_ring.row->Id;
    // The box is made from the author's secret key and the recipient's public key. Opening it
    // takes the author's public key and the recipient's secret key, so both key ring fields must
    // name the rings used here.
    s->Content = *session_->CipherText(them_.box->EncrypterForPublicKey(recipient_ring.box->Pk()));
    // A higher n is a newer share: share 1 is created at 101, share 2 at 102.
    s->Creation_time = 100 + n;
    // The row is returned unstored. Store it when SessionKeyShare has to find it; SessionKey takes
    // the row directly and needs no stored share.
    return s;
  }

  const Bytes kOrg = Id(1, 'g');
  const Bytes kChannel = Id(1, 'c');
  const Bytes kKey = Id(1, 'y');
  TestKeyRing me_, them_;
  std::shared_ptr<symmetric::SymmetricKey> session_;
};

TEST_F(ChannelViewsTest, MemberStates) {
  struct Case {
    std::string state;
    bool active;
  } cases[] = {{"a", true}, {"m", true}, {"b", false}, {"o", false}, {"", false}};
  for (const Case& c : cases) {
    // A bare row with nothing but State is enough, as no store is involved. An empty state counts
    // as inactive.
    ChannelMemberEventRow r;
    r.State = c.state;
    EXPECT_EQ(r.IsActive(), c.active) << c.state;
  }
}

TEST_F(ChannelViewsTest, ParentsOfMemberEventsKeysAndPolicies) {
  Store(MakeMember(Id(1, 'e'), kChannel, kMe, 100));
  auto member = *backend_->FindChannelMemberEventByHash(Id(1, 'e'));
  EXPECT_EQ((*member->GetParent())->GetHash(), kChannel);
  auto key = *backend_->FindChannelSessionKeyByHash(kKey);
  EXPECT_EQ((*key->GetParent())->GetHash(), kChannel);
  EXPECT_EQ((*key->GetAuthorKeyRing())->GetHash(), them_.row->Id);

  auto policy = std::make_shared<ChannelRetentionPolicyRow>();
  policy->Id = Id(1, 'r');
  // The row's parent is the session key, yet GetParent below must give the channel: the view goes
  // one step further, from the policy to kKey and from there to kChannel.
  policy->Parent = kKey;
  policy->Author = kOther;
  policy->Author_keyring = them_.row->Id;
  // Filler bytes: the lookup and GetParent are expected to work without checking the signature or
  // the hint.
  policy->Sig = Bytes(72, 's');
  policy->Server_hint = Bytes(48, 'h');
  policy->Creation_time = 120;
  Store(policy);
  auto view = backend_->FindChannelRetentionPolicyByHash(Id(1, 'r'));
  ASSERT_TRUE(view) << view.error().Text();
  auto channel = (*view)->GetParent();
  ASSERT_TRUE(channel) << channel.error().Text();
  EXPECT_EQ((*channel)->GetHash(), kChannel);
  EXPECT_EQ(*(*view)->GetServerCreationTime(), 120u);
}

TEST_F(ChannelViewsTest, TheLocalAccountsShareOfASessionKey) {
  auto key = *backend_->FindChannelSessionKeyRowByHash(kKey);
  auto none = backend_->SessionKeyShare(*key);
  ASSERT_FALSE(none);
  // rfind with position 0 compared to 0 tests for a prefix; the text of the underlying lookup
  // error after it is left open.
  EXPECT_EQ(none.error().Text().rfind("sessionKeyShare: getLastChildFromTable failed: ", 0), 0u)
      << none.error().Text();

  Store(Share(1, me_, kMe));
  auto share = backend_->SessionKeyShare(*key);
  ASSERT_TRUE(share) << share.error().Text();
  EXPECT_EQ((*share)->Id, Id(1, 'h'));

  // The newest share is addressed to another account.
  Store(Share(2, them_, kOther));
  // Share 1, addressed to the local account, is still stored. Only the newest share is considered,
  // and a foreign recipient is an error rather than a reason to look further back.
  auto foreign = backend_->SessionKeyShare(*key);
  ASSERT_FALSE(foreign);
  // The error quotes the hashes with non-printing bytes as \x escapes and letters as they are:
  // three escaped bytes and 29 letters make 32 bytes.
  const std::string a29(29, 'a');
  EXPECT_EQ(foreign.error().Text(), "Recipient \"\\x02\\x00\\x00" + a29 +
                                        "\" != localAccount \"\\x01\\x00\\x00" + a29 + "\"");
}

// The key is opened once per share row: later calls answer from the row even when its
// box could no longer be opened.
TEST_F(ChannelViewsTest, TheSessionKeyOpensOncePerShareRow) {
  Store(Share(1, me_, kMe));
  auto share = *backend_->SessionKeyShare(**backend_->FindChannelSessionKeyRowByHash(kKey));
  auto key = backend_->SessionKey(*share);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_TRUE((*key)->Marshall().Equals(session_->Marshall().view()));

  // The kept key is not checked against Content, so a row whose box changes after a successful
  // opening goes on answering with the first key.
  share->Content = "no longer a box";
  auto again = backend_->SessionKey(*share);
  ASSERT_TRUE(again) << again.error().Text();
  // Compares pointers, not key bytes: the second call must hand out the very object the first one
  // made.
  EXPECT_EQ(again->get(), key->get());
}

TEST_F(ChannelViewsTest, AFailedOpeningKeepsNothing) {
  // Addressed to the other account's key ring, whose secret key this device lacks.
  auto share = Share(1, them_, kMe);
  Store(share);
  auto key = backend_->SessionKey(*share);
  ASSERT_FALSE(key);
  // The prefix shows that opening stops at the recipient's key pair, before the box itself is
  // tried.
  EXPECT_EQ(key.error().Text().rfind("keyRingRow.KeyPair() failed: ", 0), 0u) << key.error().Text();

  // Fixed, the next call opens it.
  share->Recipient_keyring = me_.row->Id;
  // The ring and the box have to change together, since a box made for the other account's public
  // key does not open with this account's secret key.
  share->Content = *session_->CipherText(them_.box->EncrypterForPublicKey(me_.box->Pk()));
  auto opened = backend_->SessionKey(*share);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE((*opened)->Marshall().Equals(session_->Marshall().view()));

  auto unknown = Share(3, me_, kMe);
  // No key ring with this id is stored. The recipient side is valid, so the failure can only come
  // from looking up the author's ring.
  unknown->Author_keyring = Id(9, 'k');
  auto missing = backend_->SessionKey(*unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("FindAccountKeyRingByHash(0x" + LowerHex(Id(9, 'k')) +
                                             ") failed: ",
                                         0),
            0u)
      << missing.error().Text();

  auto garbled = Share(4, me_, kMe);
  // Both key rings resolve here, so what fails is the box itself; the error text is left open.
  garbled->Content = Bytes(72, 'x');
  EXPECT_FALSE(backend_->SessionKey(*garbled));
}

}  // namespace
}  // namespace quor::client_backend
