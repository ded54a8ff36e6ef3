// The event set of a new channel: order, chains, keys and shares, and that every event
// verifies in order against the test Backend as the server would deliver them.

#include "quorapp/construct/new_channel.h"

#include "quorlib/events/channel.h"
#include "quorlib/events/channel_member_event.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/message.h"
#include "quorlib/events/serialize.h"
#include "quorlib/events/session_key.h"
#include "quorlib/events/session_key_share.h"
#include "quorlib/pad/pad.h"
#include "quorlib/symmetric/symmetric.h"
#include "testing/testbackend.h"

#include <gtest/gtest.h>

#include <map>

namespace quor::construct {
namespace {

using events::Event;
using quor::testing::TestBackend;
using quor::testing::TestIdentity;

constexpr uint64_t kThen = 1000;

// An organisation owned by the own account with `members` as members ("m"), in `b`.
class NewChannelTest : public ::testing::Test {
 protected:
  NewChannelTest() {
    b_.AddOrg("org", b_.ServerEvent().Footer.Hash, b_.Own().KeyRingHash());
    b_.AddOrgMember("om-own", "org", b_.Own().AccountHash(), "o", kThen);
    for (const char* name : {"bob", "carol"}) {
      TestIdentity id = b_.NewIdentity(name);
      b_.AddOrgMember(std::string("om-") + name, "org", id.AccountHash(), "m", kThen);
      accounts_[id.KeyRingHash()] = id.AccountHash();
      members_.push_back(std::move(id));
    }
    accounts_[b_.Own().KeyRingHash()] = b_.Own().AccountHash();
  }

  // The further members: the first `n` identities.
  std::vector<NewChannelAccount> Accounts(size_t n) {
    std::vector<NewChannelAccount> out;
    for (size_t i = 0; i < n; ++i) {
      auto ring = b_.FindAccountKeyRingByHash(members_[i].KeyRingHash());
      EXPECT_TRUE(ring);
      out.push_back({*ring, {members_[i].box_key->PublicKey(), ""}});
    }
    return out;
  }

  Result<events::EventBucket> Build(std::span<const NewChannelAccount> accounts) {
    auto own_ring = b_.FindAccountKeyRingByHash(b_.Own().KeyRingHash());
    auto org = b_.FindOrgByHash("org");
    EXPECT_TRUE(own_ring && org);
    return NewChannelEvents(b_, **own_ring, *b_.Own().box_key, **org, "", "general",
                            "talk about anything", accounts);
  }

  // Receives `ev` as the server would deliver it, verifies it, and stores its record the
  // way the store would, so that the next event sees it.
  void VerifyAndStore(Event ev) {
    ev.Header.Auxiliary.ServerCreationTime = ev.Header.ClientCreationTime;
    const uint64_t t = ev.Header.Auxiliary.ServerCreationTime;
    auto received = events::DeserializeEvent(ev.Serialize(), &b_);
    ASSERT_TRUE(received) << received.error().Text();
    auto verdict = received->Verify();
    ASSERT_TRUE(verdict) << ev.EventType() << ": " << verdict.error().Text();
    const Bytes& hash = ev.Footer.Hash;
    const Bytes& author = ev.Header.AuthorHash;
    if (ev.As<events::EventPartChannel>()) {
      b_.AddChannel(hash, ev.Header.ParentHash, author);
    } else if (const auto* m = ev.As<events::EventPartChannelMemberEvent>()) {
      b_.AddChannelMember(hash, ev.Header.ParentHash, accounts_.at(m->AccountKeyRingHash),
                          m->State.value_or(""), t);
    } else if (ev.As<events::EventPartChannelSessionKey>()) {
      b_.AddSessionKey(hash, ev.Header.ParentHash, author, t);
    } else if (const auto* msg = ev.As<events::EventPartMessage>()) {
      b_.AddMessage(hash, channel_of_key_.at(ev.Header.ParentHash), ev.Header.ParentHash,
                    accounts_.at(author), msg->Category, t);
    }
    if (ev.As<events::EventPartChannelSessionKey>()) channel_of_key_[hash] = ev.Header.ParentHash;
  }

  TestBackend b_;
  std::vector<TestIdentity> members_;
  std::map<Bytes, Bytes> accounts_;        // key ring -> account
  std::map<Bytes, Bytes> channel_of_key_;  // session key -> channel
};

TEST_F(NewChannelTest, FiveEventsWithoutFurtherMembers) {
  auto events = Build({});
  ASSERT_TRUE(events) << events.error().Text();
  ASSERT_EQ(events->size(), 5u);
  const std::string_view kinds[] = {
      events::kinds::EventPartChannel, events::kinds::EventPartChannelMemberEvent,
      events::kinds::EventPartChannelSessionKey, events::kinds::EventPartMessage,
      events::kinds::EventPartChannelSessionKeyShare};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*events)[i].EventType(), kinds[i]) << i;
  for (const Event& ev : *events) VerifyAndStore(ev);
}

TEST_F(NewChannelTest, EventsChainAndVerifyInOrder) {
  const auto accounts = Accounts(2);
  auto built = Build(accounts);
  ASSERT_TRUE(built) << built.error().Text();
  const events::EventBucket& ev = *built;
  ASSERT_EQ(ev.size(), 5u + 2 * 2);

  const Bytes own = b_.Own().KeyRingHash();
  const Bytes& channel = ev[0].Footer.Hash;
  const Bytes& own_member = ev[1].Footer.Hash;
  const Bytes& key = ev[2].Footer.Hash;
  for (const Event& e : ev) {
    EXPECT_EQ(e.Header.AuthorHash, own) << e.EventType();
    EXPECT_FALSE(e.Footer.Signature.empty()) << e.EventType();
  }

  // The channel belongs to the organisation.
  EXPECT_EQ(ev[0].Header.ParentHash, "org");
  ASSERT_NE(ev[0].As<events::EventPartChannel>(), nullptr);

  // Member events: the own one starts the chain; each further one follows the previous.
  const size_t member_at[] = {1, 5, 7};
  const Bytes rings[] = {own, members_[0].KeyRingHash(), members_[1].KeyRingHash()};
  for (size_t i = 0; i < 3; ++i) {
    const Event& e = ev[member_at[i]];
    const auto* m = e.As<events::EventPartChannelMemberEvent>();
    ASSERT_NE(m, nullptr) << i;
    EXPECT_EQ(m->State, std::optional<Bytes>("a"));
    EXPECT_EQ(m->AccountKeyRingHash, rings[i]);
    EXPECT_EQ(m->LastOrgMemberEvent, "om-carol");  // the organisation's newest
    EXPECT_EQ(e.Header.ParentHash, channel);
    EXPECT_EQ(e.Header.PrevHash, i == 0 ? Bytes() : ev[member_at[i - 1]].Footer.Hash);
    EXPECT_EQ(m->LastChannelSessionKey, i == 0 ? Bytes() : key);
  }

  // The session key event starts the key chain on the own member event.
  const auto* k = ev[2].As<events::EventPartChannelSessionKey>();
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(ev[2].Header.PrevHash.empty());
  EXPECT_EQ(ev[2].Header.ParentHash, channel);
  EXPECT_EQ(k->LastOrgMemberEvent, "om-carol");
  EXPECT_EQ(k->LastChannelMemberEvent, own_member);
  EXPECT_TRUE(k->LastMsgCategories.empty());
  EXPECT_TRUE(k->LastMsgPerCategory.empty());

  // Every share opens to the session key whose hash is KeyHash: the own one with the own
  // secret and public key, each member's with its secret key and the creator's public key.
  struct ShareAt {
    size_t index;
    const TestIdentity* recipient;
  };
  const ShareAt shares[] = {{4, &b_.Own()}, {6, &members_[0]}, {8, &members_[1]}};
  std::optional<symmetric::SymmetricKey> session_key;
  for (const ShareAt& s : shares) {
    SCOPED_TRACE(s.index);
    const Event& e = ev[s.index];
    const auto* share = e.As<events::EventPartChannelSessionKeyShare>();
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(share->RecipientKeyringHash, s.recipient->KeyRingHash());
    EXPECT_EQ(e.Header.ParentHash, key);
    auto opened = symmetric::NewFromCipherText(
        s.recipient->box_key->DecrypterForPublicKey(b_.Own().box_key->Pk()), share->Content);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(opened->Hash(), k->KeyHash);
    if (!session_key) session_key.emplace(std::move(*opened));
  }

  // The channel-name message: category 2, full chain knowledge, first of its chain, below
  // the key, and its content the padded JSON record encrypted with the session key.
  const auto* name = ev[3].As<events::EventPartMessage>();
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->Category, events::MessageCategoryChannelName);
  EXPECT_EQ(name->ChainKnowledge, events::ChainKnowledgeFull);
  EXPECT_TRUE(name->AttachmentHashes.empty());
  EXPECT_TRUE(ev[3].Header.PrevHash.empty());
  EXPECT_EQ(ev[3].Header.ParentHash, key);
  auto padded = session_key->Decrypt(name->Auxiliary.EncryptedContent);
  ASSERT_TRUE(padded) << padded.error().Text();
  const Bytes json = R"({"name":"general","purpose":"talk about anything"})";
  EXPECT_EQ(*padded, *pad::PadPlaintext(json));

  for (const Event& e : ev) VerifyAndStore(e);
}

TEST_F(NewChannelTest, OrganisationWithoutMemberEvents) {
  b_.AddOrg("empty", b_.ServerEvent().Footer.Hash, b_.Own().KeyRingHash());
  auto own_ring = b_.FindAccountKeyRingByHash(b_.Own().KeyRingHash());
  auto org = b_.FindOrgByHash("empty");
  ASSERT_TRUE(own_ring && org);
  auto events = NewChannelEvents(b_, **own_ring, *b_.Own().box_key, **org, "", "n", "p", {});
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().Text(), "LastMemberEvent failed: sql: no rows in result set");
}

TEST_F(NewChannelTest, RefusedMemberKeyFailsTheWholeSet) {
  std::vector<NewChannelAccount> accounts = Accounts(1);
  accounts[0].Keypair.PublicKey = Bytes(32, '\0');  // a key whose shared secret anyone knows
  auto events = Build(accounts);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().Text(),
            "sessionKey.CipherText failed: keypair.ComputeSharedKey: peer public key refused");
}

}  // namespace
}  // namespace quor::construct
