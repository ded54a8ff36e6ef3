// Event intake: events built by the construction functions on real client stores, sent with
// the hints their stores gather, verified by the server in order.

#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/construct/construct.h"
#include "quorlib/events/account_key_ring.h"
#include "quorlib/symmetric/symmetric.h"
#include "quorlib/util/idtext.h"
#include "testing/loopback/loopback_fixture.h"
#include "testing/loopback/test_account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace quor::loopback {
namespace {

using ::testing::HasSubstr;

// Three logged-in accounts; alice knows the other two.
class IntakeTest : public LoopbackServerTest {
 protected:
  // The base fixture goes first because the accounts are created against its server. Learning bob
  // and carol is done for alice alone, so she is the one who builds events that name other
  // members.
  void SetUp() override {
    LoopbackServerTest::SetUp();
    for (auto [name, slot] : {std::pair{"alice", &alice_}, {"bob", &bob_}, {"carol", &carol_}}) {
      auto a = TestAccount::Create(server(), ClientOptions(), name);
      ASSERT_TRUE(a) << a.error().Text();
      *slot = std::move(*a);
      auto in = (*slot)->LogIn();
      ASSERT_TRUE(in) << in.error().Text();
    }
    ASSERT_TRUE(alice_->Learn(*bob_));
    ASSERT_TRUE(alice_->Learn(*carol_));
    // Counted last, so the events that create and log in the three accounts stay outside what
    // Accepted() returns.
    seeded_ = server().Events().size();
  }
  // The accounts were made against the running server, so they are released before the base
  // fixture takes it down.
  void TearDown() override {
    alice_.reset();
    bob_.reset();
    carol_.reset();
    LoopbackServerTest::TearDown();
  }

  // alice's organisation with bob as member; its id.
  Bytes MakeOrg() {
    // OrgEvents yields two events, the organisation and its owner's member event. The helpers that
    // return a value use EXPECT_ because ASSERT_ macros only work in functions returning void.
    auto org = alice_->OrgEvents("team");
    EXPECT_TRUE(org);
    auto sent = alice_->Send("new-org", *org);
    EXPECT_TRUE(sent) << sent.error().Text();
    // The organisation's id is the hash of its first event. The server's stamp writes only the
    // hint and the time, so the hash of the local copy is also the one the server knows.
    const Bytes id = org->front().Footer.Hash;
    auto member = alice_->OrgMember(id, *bob_, 'm');
    EXPECT_TRUE(member);
    // org-add-member takes exactly one event per request, so bob's membership cannot travel in the
    // new-org bucket's action.
    events::EventBucket one{*member};
    auto added = alice_->Send("org-add-member", one, id);
    EXPECT_TRUE(added) << added.error().Text();
    return id;
  }
  // A channel of `org` with bob; its id.
  Bytes MakeChannel(BytesView org) {
    // Only the members besides the creator are listed; alice gets her own member event and key
    // share as part of the seven events built here.
    TestAccount* members[] = {bob_.get()};
    auto channel = alice_->ChannelEvents(org, members);
    EXPECT_TRUE(channel) << channel.error().Text();
    auto sent = alice_->Send("new-channel", *channel, org);
    EXPECT_TRUE(sent) << sent.error().Text();
    return channel->front().Footer.Hash;
  }
  // Builds a one-event bucket without sending it. Without `prev` the message follows the latest
  // one in alice's store; a given hash forces another predecessor, which is how a stale message is
  // made.
  events::EventBucket Message(BytesView channel, std::string_view text,
                              std::optional<Bytes> prev = std::nullopt) {
    auto m = alice_->TextMessage(channel, text, prev);
    EXPECT_TRUE(m) << m.error().Text();
    return events::EventBucket{*m};
  }
  // The server's events accepted after the seeding.
  std::vector<events::Event> Accepted() {
    // Relies on the server listing events in the order it accepted them, so that skipping the
    // first seeded_ leaves just the test's own.
    auto all = server().Events();
    return std::vector<events::Event>(all.begin() + static_cast<long>(seeded_), all.end());
  }
  // A reply without the header gives an empty string, so a comparison with an expected text fails
  // instead of reading a missing value.
  static std::string ErrorMessage(const CurlReply& r) {
    return std::string(r.First("Error-Message").value_or(""));
  }

  StoreDirs dirs_;
  std::unique_ptr<TestAccount> alice_, bob_, carol_;
  // How many events the server held when SetUp ended.
  size_t seeded_ = 0;
};

TEST_F(IntakeTest, OrganisationMembersChannelAndMessagesGetHintsAndRisingTimes) {
  const Bytes org = MakeOrg();
  const Bytes channel = MakeChannel(org);
  std::vector<events::EventBucket> sent;
  // Each message is built only after the one before it was sent and kept, because it has to name
  // that one as its predecessor.
  for (const char* text : {"one", "two", "three"}) {
    sent.push_back(Message(channel, text));
    auto ok = alice_->Send("send-message", sent.back(), org, channel);
    ASSERT_TRUE(ok) << ok.error().Text();
  }

  auto accepted = Accepted();
  // organisation, owner, member; channel with its member, key, name message and share, the
  // share and member event of bob; three messages
  ASSERT_EQ(accepted.size(), 3u + 7u + 3u);
  // Both checks run over all the server's events, the seeding included, since hints and times are
  // shared by all accounts. As `last` starts at 0, the first time must already be above zero.
  std::set<Bytes> hints;
  uint64_t last = 0;
  for (const auto& e : server().Events()) {
    const auto& aux = e.Header.Auxiliary;
    EXPECT_EQ(aux.ServerHint.size(), 48u) << e.EventType();
    EXPECT_TRUE(hints.insert(aux.ServerHint).second) << "hints are unique";
    EXPECT_GT(aux.ServerCreationTime, last) << "times rise strictly, server-wide";
    last = aux.ServerCreationTime;
  }
  // alice keeps what the server gave: the stored message rows carry the server's hints.
  for (size_t i = 0; i < sent.size(); ++i) {
    // Three organisation events and seven channel events come first, so the messages sit at
    // indices 10, 11 and 12 of `accepted`.
    auto row = alice_->store().FindMessageRowByHash(sent[i][0].Footer.Hash, channel);
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ((*row)->GetServerHint(), accepted[10 + i].Header.Auxiliary.ServerHint);
  }
}

// Intake looks up each event by hash before stamping it and answers a known one from its journal
// entry. A client that lost the reply can therefore send the same bucket again and get the same
// copies, with nothing added.
TEST_F(IntakeTest, ARepeatedRequestGetsTheSameHintsAndTimes) {
  const Bytes org = MakeOrg();
  const Bytes channel = MakeChannel(org);
  events::EventBucket message = Message(channel, "hello");
  auto first = alice_->Post("send-message", message, org, channel);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  const size_t count = server().Events().size();
  auto again = alice_->Post("send-message", message, org, channel);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, first->body);
  EXPECT_EQ(server().Events().size(), count);
}

// The predecessor is checked when the event is verified. Intake answers this one error with 409
// and other verification errors with 400, so a client can tell a lost race from a broken event.
TEST_F(IntakeTest, AStalePreviousHashIsNotEndOfChainAndStoresNothing) {
  const Bytes org = MakeOrg();
  const Bytes channel = MakeChannel(org);
  auto m1 = Message(channel, "one");
  ASSERT_TRUE(alice_->Send("send-message", m1, org, channel));
  auto m2 = Message(channel, "two");
  ASSERT_TRUE(alice_->Send("send-message", m2, org, channel));
  const size_t count = server().Events().size();

  // Names m1 as predecessor although m2 already follows it, as a sender would who has not yet seen
  // m2.
  auto stale =
      alice_->Post("send-message", Message(channel, "three", m1[0].Footer.Hash), org, channel);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 409);
  EXPECT_EQ(ErrorMessage(*stale), "Not End of Chain");
  EXPECT_EQ(server().Events().size(), count);
  // Built without a given predecessor, so it follows m2. Its acceptance shows that the refused
  // message moved the end of the chain neither on the server nor in alice's store.
  auto fresh = Message(channel, "three");
  auto ok = alice_->Send("send-message", fresh, org, channel);
  EXPECT_TRUE(ok) << ok.error().Text();
}

TEST_F(IntakeTest, ABrokenRuleIsRefusedWithItsTextAndStoresNothing) {
  struct Case {
    const char* name;
    // The bucket to send to new-org: alice's new organisation, spoiled.
    std::function<events::EventBucket(TestAccount&)> bucket;
    const char* refusal;
  };
  const Case cases[] = {
      {"the owner made owner twice",
       [](TestAccount& a) {
         // The bucket becomes organisation, owner, owner again. The first two pass and are added
         // before the third fails, so the unchanged count below proves that they were rolled back.
         auto b = *a.OrgEvents("twice");
         auto again = construct::OrgMemberEventEvent(a.store(), b[0].Footer.Hash, b[1].Footer.Hash,
                                                     a.KeyRingHash(), 'o');
         b.push_back(*again);
         return b;
       },
       "Member Already"},
      {"a member event before the owner's",
       [this](TestAccount& a) {
         // The order becomes organisation, bob, owner. Bob's event has no previous member event
         // and is verified while the organisation has no members yet, so it fails at the second
         // position and the owner's event is never reached.
         auto b = *a.OrgEvents("early");
         b.insert(b.begin() + 1, *construct::OrgMemberEventEvent(a.store(), b[0].Footer.Hash, {},
                                                                 bob_->KeyRingHash(), 'm'));
         return b;
       },
       "Not A Member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t count = server().Events().size();
    // Post is used because the refusal itself is under test: its status and error text are read
    // from the raw reply.
    auto reply = alice_->Post("new-org", c.bucket(*alice_));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(ErrorMessage(*reply), c.refusal);
    EXPECT_EQ(server().Events().size(), count) << "the events before the failing one are dropped";
  }
}

TEST_F(IntakeTest, EventsOfAnotherAccountAreRefused) {
  auto org = alice_->OrgEvents("team");
  ASSERT_TRUE(org);
  // Hints are checked before authorship, so they have to be the right ones for the request to get
  // as far as the author check. That check maps the author's key ring to its account and compares
  // this with the session's, before the event is stamped or verified.
  auto packed = alice_->Pack(*org);  // with alice's hints, sent on bob's session
  ASSERT_TRUE(packed);
  CurlReply reply = bob_->http().Send("POST", "action/account/new-org", bob_->SessionHeader(),
                                      packed->MarshalToBytes());
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(ErrorMessage(reply), "author key ring of another account");
  // No helper has run in this test, so anything accepted after the seeding would have to come from
  // this request.
  EXPECT_TRUE(Accepted().empty());
}

// Violations are requests that a correct client would not send. They are recorded by the server
// besides being answered with 400, so the test checks both the reply and the record.
TEST_F(IntakeTest, HintsAndContainersOutOfRuleAreViolations) {
  const Bytes org = MakeOrg();
  const Bytes channel = MakeChannel(org);
  auto ids = alice_->Ids(org, channel);
  ASSERT_TRUE(ids);
  struct Case {
    const char* name;
    // Spoils the packed container of a new message, or the request's headers.
    std::function<void(container::Container&, HeaderList&)> spoil;
    const char* violation;
  };
  // The first case fails because a hint the server gathers for the message is absent. The next two
  // fail earlier, in the pass over the sent hints: one differs from the stored hint by a single
  // bit, the other belongs to a hash the journal does not hold.
  const Case cases[] = {
      {"hints left out", [](auto& c, auto&) { c.ServerHints = {}; },
       "missing beside EventPartMessage"},
      {"a hint not the server's",
       [](auto& c, auto&) {
         auto [hash, hint] = *c.ServerHints.entries().begin();
         hint.back() ^= 1;
         c.ServerHints.Add(hash, hint);
       },
       "is not the server's"},
      {"a hint for an event the server lacks",
       [](auto& c, auto&) { c.ServerHints.Add(Bytes(32, 'z'), "hint"); }, "is not the server's"},
      {"Channel-Identifier with another hint",
       [](auto&, HeaderList& h) {
         // Ids puts the organisation first and the channel second. The value is base64 of the id
         // followed by its hint, so the added byte lengthens the hint while the header stays
         // decodable and the id stays right.
         h[1].second = util::Base64Std(*util::FromBase64Std(h[1].second) + "x");
       },
       "Channel-Identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is refused, so the end of the chain does not move and every round can build a new
    // message on the same predecessor.
    auto packed = alice_->Pack(Message(channel, "spoiled"));
    ASSERT_TRUE(packed);
    HeaderList headers = *ids;
    c.spoil(*packed, headers);
    // Added after spoiling, so that a case can address the identifier headers by their position.
    for (auto& h : alice_->SessionHeader()) headers.push_back(h);
    CurlReply r = alice_->http().Send("POST", "action/account/send-message", headers,
                                      packed->MarshalToBytes());
    EXPECT_EQ(r.status, 400);
    // Taking the violations also empties the server's list, which is why each round finds exactly
    // one.
    auto v = server().TakeViolations();
    ASSERT_EQ(v.size(), 1u) << ::testing::PrintToString(v);
    EXPECT_THAT(v[0], HasSubstr(c.violation));
  }

  // A body that does not encode again to itself, and two events where one is sent.
  auto packed = alice_->Pack(Message(channel, "x"));
  ASSERT_TRUE(packed);
  HeaderList headers = *ids;
  for (auto& h : alice_->SessionHeader()) headers.push_back(h);
  // The container at the front still parses; the trailing bytes show only when the server encodes
  // it again and compares the result with the whole body.
  alice_->http().Send("POST", "action/account/send-message", headers,
                      packed->MarshalToBytes() + "junk");
  auto member = alice_->OrgMember(org, *carol_, 'm');
  ASSERT_TRUE(member);
  // The same event twice is enough, because events are counted before any is looked up or
  // verified.
  auto two = alice_->Pack(events::EventBucket{*member, *member});
  ASSERT_TRUE(two);
  alice_->http().Send("POST", "action/account/org-add-member", headers, two->MarshalToBytes());
  auto v = server().TakeViolations();
  ASSERT_EQ(v.size(), 2u) << ::testing::PrintToString(v);
  EXPECT_THAT(v[0], HasSubstr("does not encode again to the same bytes"));
  EXPECT_THAT(v[1], HasSubstr("2 events where one is sent"));
}

// rotate-keys is the one action whose body is a bare event bucket. The hints have no place in it
// and travel in a header, so the test builds the request by hand.
TEST_F(IntakeTest, ARotationTravelsAsARawBucketWithItsHintsInAHeader) {
  const Bytes org = MakeOrg();
  const Bytes channel = MakeChannel(org);
  client_backend::ClientBackend& store = alice_->store();
  auto channel_row = store.FindChannelRowByHash(channel);
  ASSERT_TRUE(channel_row);
  // The new key event refers to the current session key and to the latest member events of both
  // organisation and channel, so all three are read from alice's store first.
  auto old_key = store.LatestSessionKeyRow(**channel_row);
  auto org_view = store.FindOrgByHash(org);
  auto channel_view = store.FindChannelByHash(channel);
  ASSERT_TRUE(old_key && org_view && channel_view);
  auto last_org_member = (*org_view)->LastMemberEvent();
  auto last_channel_member = (*channel_view)->LastMemberEvent();
  auto own_ring = store.MyKeyRingRow();
  ASSERT_TRUE(last_org_member && last_channel_member && own_ring);
  auto own_pair = client_backend::KeyPair(store, **own_ring);
  auto new_key = symmetric::NewFromRandom();
  ASSERT_TRUE(own_pair && new_key);

  auto key_event = construct::ChannelSessionKeyEvent(
      store, (*old_key)->GetHash(), channel, alice_->KeyRingHash(), (*last_org_member)->GetHash(),
      (*last_channel_member)->GetHash(), "", "", *new_key);
  ASSERT_TRUE(key_event) << key_event.error().Text();
  // The key event leads the bucket because the shares hang below it and the server verifies in
  // order, each event seeing only those before it.
  events::EventBucket rotation{*key_event};
  // Every member of the channel needs a share, alice included. Each one holds the new key
  // encrypted from alice's key pair to the public key in the recipient's key ring event.
  for (TestAccount* to : {alice_.get(), bob_.get()}) {
    const Bytes& public_key =
        to->seeded().KeyRing().As<events::EventPartAccountKeyRing>()->PublicKey;
    auto content = new_key->CipherText(own_pair->EncrypterForPublicKey(public_key));
    ASSERT_TRUE(content);
    auto share = construct::ChannelSessionKeyShareEvent(
        store, alice_->KeyRingHash(), to->KeyRingHash(), *content, key_event->Footer.Hash);
    ASSERT_TRUE(share);
    rotation.push_back(*share);
  }
  quorhints::ServerHints hints;
  ASSERT_TRUE(store.GatherBucketHints(rotation, hints));
  auto headers = alice_->Ids(org, channel);
  ASSERT_TRUE(headers);
  for (auto& h : alice_->SessionHeader()) headers->push_back(h);

  // The bucket itself is valid, so the missing header is the only cause of the refusal. Nothing is
  // stored, and the same rotation can be sent again below.
  CurlReply without =
      alice_->http().Send("POST", "action/account/rotate-keys", *headers, rotation.Marshal());
  EXPECT_EQ(without.status, 400);
  auto v = server().TakeViolations();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_THAT(v[0], HasSubstr("Server-Hints missing"));

  headers->emplace_back("Server-Hints", util::Base64Std(hints.Serialize()));
  CurlReply reply =
      alice_->http().Send("POST", "action/account/rotate-keys", *headers, rotation.Marshal());
  ASSERT_EQ(reply.status, 200) << ErrorMessage(reply);
  // The request did not go through Send, so the stamped copies in the reply are handed to alice's
  // store here.
  auto kept = alice_->Keep(rotation, reply);
  EXPECT_TRUE(kept) << kept.error().Text();
}

TEST_F(IntakeTest, TheConsoleLinkOfAKnownOrganisationAlreadyHoldsAQuery) {
  const Bytes org = MakeOrg();
  auto ids = alice_->Ids(org, {});
  ASSERT_TRUE(ids);
  HeaderList headers = alice_->SessionHeader();
  // Only the organisation's identifier is sent; it comes first in the list that Ids returns.
  headers.push_back(ids->front());
  CurlReply link = alice_->http().Send("GET", "console-link", headers);
  ASSERT_EQ(link.status, 200);
  EXPECT_EQ(link.body, "https://localhost/console/?org=" + util::UserStrFromID(org));

  // The unknown identifier is well formed, 32 bytes of id and then a hint, so it is refused for
  // naming no organisation the server holds and not for its encoding.
  for (const auto& [what, org_header] :
       {std::pair{"missing", HeaderList{}},
        {"unknown", HeaderList{{"Org-Identifier", util::Base64Std(Bytes(32, 'u') + "hint")}}}}) {
    SCOPED_TRACE(what);
    HeaderList h = alice_->SessionHeader();
    h.insert(h.end(), org_header.begin(), org_header.end());
    EXPECT_EQ(alice_->http().Send("GET", "console-link", h).status, 400);
    EXPECT_EQ(server().TakeViolations().size(), 1u);
  }
}

// A server whose clock stands still: its times still rise, one millisecond per event.
class StoppedClockTest : public IntakeTest {
 protected:
  LoopbackOptions ServerOptions() const override {
    LoopbackOptions o;
    // The lambda keeps its own copy of the time, so the clock does not refer back to the fixture.
    o.clock = [t = now_] { return t; };
    return o;
  }
  const quortime::Time now_ = quortime::CurrentTime();
};

// A stamp is the larger of the clock and the last time plus one: the first event gets base, the
// second base + 1, and so on. A refused event would use up a time and leave a gap, so this holds
// only while every stamped event is accepted.
TEST_F(StoppedClockTest, ServerTimesComeFromTheGivenClockAndStillRise) {
  MakeOrg();
  const uint64_t base = static_cast<uint64_t>(quortime::MillisecondsSinceUnix(now_));
  auto all = server().Events();
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].Header.Auxiliary.ServerCreationTime, base + i) << all[i].EventType();
  }
  // The request log takes the plain clock reading, not the rising event time.
  EXPECT_EQ(server().Log().back().received, now_);
}

}  // namespace
}  // namespace quor::loopback

namespace quor::loopback {
namespace {

}  // namespace
}  // namespace quor::loopback
