// The long poll: what each device of an organisation receives, in which order, and when.

#include "quorlib/events/channel.h"
#include "quorlib/events/channel_member_event.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/message.h"
#include "quorlib/events/org_member_event.h"
#include "quorlib/events/session_key.h"
#include "quorlib/events/session_key_share.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/idtext.h"
#include "testing/loopback/loopback_fixture.h"
#include "testing/loopback/journal.h"
#include "testing/loopback/test_account.h"
#include "testing/loopback/visibility.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <future>
#include <set>

namespace quor::loopback {
namespace {

using ::testing::HasSubstr;
namespace kinds = events::kinds;

// Every hash an event names: parent, predecessor, author and the ids inside its main part.
std::vector<Bytes> References(const events::Event& e) {
  std::vector<Bytes> refs = {e.Header.ParentHash, e.Header.PrevHash, e.Header.AuthorHash};
  if (const auto* m = e.As<events::EventPartOrgMemberEvent>()) {
    refs.push_back(m->AccountKeyRingHash);
  } else if (const auto* cm = e.As<events::EventPartChannelMemberEvent>()) {
    refs.insert(refs.end(),
                {cm->AccountKeyRingHash, cm->LastOrgMemberEvent, cm->LastChannelSessionKey});
  } else if (const auto* k = e.As<events::EventPartChannelSessionKey>()) {
    refs.insert(refs.end(), {k->LastOrgMemberEvent, k->LastChannelMemberEvent});
  } else if (const auto* s = e.As<events::EventPartChannelSessionKeyShare>()) {
    refs.push_back(s->RecipientKeyringHash);
  }
  std::erase_if(refs, [](const Bytes& r) { return r.empty(); });
  return refs;
}

// alice's organisation with bob and carol, and a channel of alice and bob with two
// messages. The poll answers at once when there is nothing to deliver.
class PollTest : public LoopbackServerTest {
 protected:
  LoopbackOptions ServerOptions() const override {
    LoopbackOptions o;
    o.poll_hold = std::chrono::milliseconds(0);
    return o;
  }
  void SetUp() override {
    LoopbackServerTest::SetUp();
    for (auto [name, slot] : {std::pair{"alice", &alice_}, {"bob", &bob_}, {"carol", &carol_}}) {
      auto a = TestAccount::Create(server(), ClientOptions(), name);
      ASSERT_TRUE(a) << a.error().Text();
      *slot = std::move(*a);
      ASSERT_TRUE((*slot)->LogIn());
    }
    ASSERT_TRUE(alice_->Learn(*bob_));
    ASSERT_TRUE(alice_->Learn(*carol_));
    auto org = alice_->OrgEvents("team");
    ASSERT_TRUE(org);
    ASSERT_TRUE(alice_->Send("new-org", *org));
    org_ = org->front().Footer.Hash;
    for (TestAccount* member : {bob_.get(), carol_.get()}) AddToOrg(*member, 'm');
    TestAccount* members[] = {bob_.get()};
    auto channel = alice_->ChannelEvents(org_, members);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(alice_->Send("new-channel", *channel, org_));
    channel_ = channel->front().Footer.Hash;
    for (const char* text : {"one", "two"}) SendText(text);
  }
  void TearDown() override {
    alice_.reset();
    bob_.reset();
    carol_.reset();
    LoopbackServerTest::TearDown();
  }

  void AddToOrg(TestAccount& member, char state) {
    auto event = alice_->OrgMember(org_, member, state);
    ASSERT_TRUE(event);
    events::EventBucket one{*event};
    auto sent = alice_->Send("org-add-member", one, org_);
    ASSERT_TRUE(sent) << sent.error().Text();
  }
  Bytes SendText(std::string_view text) {
    auto m = alice_->TextMessage(channel_, text);
    EXPECT_TRUE(m);
    events::EventBucket one{*m};
    auto sent = alice_->Send("send-message", one, org_, channel_);
    EXPECT_TRUE(sent) << sent.error().Text();
    return m->Footer.Hash;
  }
  // Polls, stores and acknowledges until nothing is left; the events in order.
  std::vector<events::Event> Drain(TestAccount& a) {
    std::vector<events::Event> all;
    for (;;) {
      CurlReply r = a.Poll();
      auto events = a.TakePoll(r);
      EXPECT_TRUE(events) << events.error().Text();
      if (!events || events->empty()) return all;
      EXPECT_EQ(a.Ack(*r.First("Ack-Token")).status, 200);
      all.insert(all.end(), events->begin(), events->end());
    }
  }
  static std::multiset<std::string> Kinds(const std::vector<events::Event>& events) {
    std::multiset<std::string> out;
    for (const auto& e : events) out.insert(std::string(e.EventType()));
    return out;
  }

  StoreDirs dirs_;
  std::unique_ptr<TestAccount> alice_, bob_, carol_;
  Bytes org_, channel_;
};

TEST_F(PollTest, EveryDeliveredEventComesAfterWhatItNames) {
  CurlReply r = bob_->Poll();
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.First("Ack-Token").has_value());
  ASSERT_TRUE(r.First("Delta").has_value());
  auto delivered = bob_->TakePoll(r);  // bob's store verifies every event as it comes
  ASSERT_TRUE(delivered) << delivered.error().Text();

  std::set<Bytes> known;  // what bob has: his seeded events, the server event among them
  for (const auto& e : bob_->seeded().events) known.insert(e.Footer.Hash);
  for (const auto& e : *delivered) {
    for (const Bytes& ref : References(e)) {
      EXPECT_TRUE(known.contains(ref))
          << e.EventType() << " names " << util::HexLower(ref) << " before it was delivered";
    }
    EXPECT_FALSE(known.contains(e.Footer.Hash)) << "delivered twice, or bob's own";
    known.insert(e.Footer.Hash);
  }
  // alice's and carol's account and key ring; the organisation, its three member events;
  // the channel, two member events, its key, name message, bob's share; two messages.
  EXPECT_EQ(Kinds(*delivered),
            (std::multiset<std::string>{
                "EventPartAccount", "EventPartAccount", "EventPartAccountKeyRing",
                "EventPartAccountKeyRing", "EventPartOrg", "EventPartOrgMemberEvent",
                "EventPartOrgMemberEvent", "EventPartOrgMemberEvent", "EventPartChannel",
                "EventPartChannelMemberEvent", "EventPartChannelMemberEvent",
                "EventPartChannelSessionKey", "EventPartChannelSessionKeyShare", "EventPartMessage",
                "EventPartMessage", "EventPartMessage"}));
  for (const auto& e : *delivered) {
    if (const auto* share = e.As<events::EventPartChannelSessionKeyShare>()) {
      EXPECT_EQ(share->RecipientKeyringHash, bob_->KeyRingHash()) << "only shares to bob";
    }
  }

  ASSERT_EQ(bob_->Ack(*r.First("Ack-Token")).status, 200);
  CurlReply empty = bob_->Poll();
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_FALSE(empty.First("Ack-Token").has_value());
}

TEST_F(PollTest, UnacknowledgedRepliesComeAgainAcknowledgedOnesNot) {
  CurlReply first = bob_->Poll();
  auto once = bob_->TakePoll(first);
  ASSERT_TRUE(once);
  CurlReply second = bob_->Poll();
  auto again = bob_->TakePoll(second);
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_EQ(again->size(), once->size());
  for (size_t i = 0; i < once->size(); ++i) {
    EXPECT_EQ((*again)[i].Footer.Hash, (*once)[i].Footer.Hash);
  }
  EXPECT_NE(second.First("Ack-Token"), first.First("Ack-Token"));

  ASSERT_EQ(bob_->Ack(*second.First("Ack-Token")).status, 200);
  const Bytes third = SendText("three");
  auto next = bob_->TakePoll(bob_->Poll());
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 1u) << "only what came after the acknowledged reply";
  EXPECT_EQ(next->front().Footer.Hash, third);
}

TEST_F(PollTest, DevicesNeverGetDeviceEventsOrWhatTheyAlreadyHave) {
  for (TestAccount* a : {alice_.get(), bob_.get(), carol_.get()}) {
    SCOPED_TRACE(a->name());
    auto got = Drain(*a);
    std::set<Bytes> own;
    for (const auto& e : a->seeded().events) own.insert(e.Footer.Hash);
    for (const auto& e : got) {
      EXPECT_NE(e.EventType(), kinds::EventPartDevice);
      EXPECT_NE(e.EventType(), kinds::EventPartServer);
      EXPECT_FALSE(own.contains(e.Footer.Hash)) << "seeded to it: " << e.EventType();
    }
    if (a == alice_.get()) {
      // alice sent everything else: it comes back to her once, beside the others'
      // identities, since only her acknowledgement tells the server that she holds it.
      std::multiset<Bytes> expected, delivered;
      for (const auto& e : server().Events()) {
        if (e.EventType() != kinds::EventPartDevice && !own.contains(e.Footer.Hash)) {
          expected.insert(e.Footer.Hash);
        }
      }
      for (const auto& e : got) delivered.insert(e.Footer.Hash);
      EXPECT_EQ(delivered, expected);
    }
    EXPECT_TRUE(Drain(*a).empty()) << "acknowledged, nothing comes again";
  }
}

// A device that dies after the server accepted its message and before its own store kept
// it: the message is not in its store, so its next message names an older chain end and is
// refused; the poll brings the lost one, and then its next message is taken.
TEST_F(PollTest, WhatADeviceSentComesThroughItsPollUntilItAcknowledges) {
  Drain(*alice_);
  auto lost = alice_->TextMessage(channel_, "lost");
  ASSERT_TRUE(lost);
  events::EventBucket lost_one{*lost};
  auto accepted = alice_->Post("send-message", lost_one, org_, channel_);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->status, 200);  // and never kept

  auto behind = alice_->TextMessage(channel_, "behind");
  ASSERT_TRUE(behind);
  events::EventBucket behind_one{*behind};
  auto refused = alice_->Post("send-message", behind_one, org_, channel_);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->First("Error-Message"), "Not End of Chain");

  // Not acknowledged, it comes again; the store takes the repeat as stored.
  for (int round = 0; round < 2; ++round) {
    CurlReply r = alice_->Poll();
    auto got = alice_->TakePoll(r);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), 1u) << round;
    EXPECT_EQ(got->front().Footer.Hash, lost->Footer.Hash);
    if (round == 1) ASSERT_EQ(alice_->Ack(*r.First("Ack-Token")).status, 200);
  }
  const Bytes next = SendText("next");
  EXPECT_EQ(alice_->TextMessage(channel_, "after")->Header.PrevHash, next);
  auto last = Drain(*alice_);
  ASSERT_EQ(last.size(), 1u) << "only her newest message, which she has not acknowledged";
  EXPECT_EQ(last.front().Footer.Hash, next);
}

TEST_F(PollTest, MembersSeeTheHistoriesTheyBelongTo) {
  // carol is in the organisation, not in the channel.
  auto carol = Drain(*carol_);
  for (const auto& e : carol) {
    EXPECT_EQ(e.As<events::EventPartMessage>(), nullptr);
    EXPECT_EQ(e.As<events::EventPartChannel>(), nullptr);
  }
  EXPECT_EQ(Kinds(carol).count("EventPartOrgMemberEvent"), 3u);

  // bob leaves the organisation's history at his removal; carol goes on.
  Drain(*bob_);
  AddToOrg(*bob_, 'b');
  AddToOrg(*carol_, 'a');
  auto bob = Drain(*bob_);
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(bob[0].As<events::EventPartOrgMemberEvent>()->State, "b");
  auto later = Drain(*carol_);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[1].As<events::EventPartOrgMemberEvent>()->State, "a");
}

TEST_F(PollTest, AChannelStopsAtTheMembersRemovalFromTheOrganisation) {
  // bob stays a member of the channel; removed from the organisation, he gets none of the
  // channel's messages sent meanwhile; re-admitted there, he gets them.
  Drain(*bob_);
  AddToOrg(*bob_, 'b');
  const Bytes while_out = SendText("while out");
  auto out = Drain(*bob_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].As<events::EventPartOrgMemberEvent>()->State, "b");

  AddToOrg(*bob_, 'm');
  const Bytes back = SendText("back");
  auto in = Drain(*bob_);
  std::vector<Bytes> messages;
  for (const auto& e : in) {
    if (e.As<events::EventPartMessage>() != nullptr) messages.push_back(e.Footer.Hash);
  }
  EXPECT_EQ(messages, (std::vector<Bytes>{while_out, back}));
  EXPECT_EQ(Kinds(in).count("EventPartOrgMemberEvent"), 1u);
}

// The sets a server keeps up to date as its journal grows are, after every event and every
// step back, what working them out from the whole journal gives: through a ban and a
// re-admission, a member event by someone else, a newcomer whose older events every member
// then sees, and requests refused part-way.
TEST_F(PollTest, KeptVisibleSetsMatchTheWholeJournalAfterEveryEvent) {
  AddToOrg(*bob_, 'b');
  SendText("while out");
  AddToOrg(*carol_, 'a');
  AddToOrg(*bob_, 'm');
  SendText("back");
  auto dave = TestAccount::Create(server(), ClientOptions(), "dave");
  ASSERT_TRUE(dave) << dave.error().Text();
  ASSERT_TRUE((*dave)->LogIn());
  ASSERT_TRUE(alice_->Learn(**dave));
  AddToOrg(**dave, 'm');
  SendText("last");

  const std::vector<events::Event> accepted = server().Events();
  const Bytes accounts[] = {alice_->AccountHash(), bob_->AccountHash(), carol_->AccountHash(),
                            (*dave)->AccountHash()};
  Journal journal(LoopbackOptions().host, nullptr);
  VisibleSets kept;
  auto expect_same = [&](const char* when) {
    for (const Bytes& account : accounts) {
      ASSERT_EQ(kept.For(journal, account).indices, VisibleTo(journal, account))
          << when << " at " << journal.entries().size() << " events, account "
          << util::UserStrFromID(account);
    }
  };
  for (size_t i = 0; i < accepted.size(); ++i) {
    if (i % 7 == 3) {
      // Two events taken in and given back, as by a refused request.
      const Journal::Mark mark = journal.Begin();
      for (size_t j = i; j < std::min(i + 2, accepted.size()); ++j) {
        ASSERT_TRUE(journal.Add(accepted[j]));
        expect_same("taken in");
      }
      journal.Rollback(mark);
      expect_same("given back");
    }
    auto added = journal.Add(accepted[i]);
    ASSERT_TRUE(added) << added.error().Text();
    expect_same("added");
  }
  EXPECT_GT(kept.For(journal, (*dave)->AccountHash()).indices.size(), 0u);
}

TEST_F(PollTest, DeltaAckTokenAndStoreErrorsOutOfRuleAreViolations) {
  CurlReply r = bob_->Poll();
  ASSERT_EQ(r.status, 200);
  const std::string ack = std::string(*r.First("Ack-Token"));
  const std::string delta = std::string(*r.First("Delta"));
  auto poll = [&](std::string path, HeaderList extra) {
    HeaderList h = bob_->SessionHeader();
    h.insert(h.end(), extra.begin(), extra.end());
    return bob_->http().Send("GET", path, h);
  };
  const std::string report = util::HexLower(
      util::JoinStringToBeSigned({BytesView("3"), BytesView("EventPartMessage"), BytesView("hash"),
                                  BytesView("hint"), BytesView("Not End of Chain")}));
  EXPECT_EQ(poll("action/account/poll-notification?store-event-error=" + report, {{"Delta", delta}})
                .status,
            200);
  std::string upper = report;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  const std::string four = util::HexLower(
      util::JoinStringToBeSigned({BytesView("3"), BytesView("k"), BytesView("h"), BytesView("i")}));

  struct Case {
    const char* name;
    std::function<CurlReply()> send;
    const char* violation;
  };
  const Case cases[] = {
      {"no Delta", [&] { return poll("action/account/poll-notification", {}); }, "Delta missing"},
      {"a Delta never given",
       [&] {
         return poll("action/account/poll-notification", {{"Delta", "999"}});
       },
       "Delta 999 was not given to this device"},
      {"a Delta of another device",
       [&] {
         CurlReply c = carol_->Poll();
         return poll("action/account/poll-notification",
                     {{"Delta", std::string(*c.First("Delta"))}});
       },
       "was not given to this device"},
      {"store-event-error in upper case",
       [&] {
         return poll("action/account/poll-notification?store-event-error=" + upper,
                     {{"Delta", delta}});
       },
       "not lower-case hex"},
      {"store-event-error of four parts",
       [&] {
         return poll("action/account/poll-notification?store-event-error=" + four,
                     {{"Delta", delta}});
       },
       "does not have five parts"},
      {"an unknown parameter",
       [&] {
         return poll("action/account/poll-notification?since=1", {{"Delta", delta}});
       },
       "unknown query parameter since"},
      {"an unknown Ack-Token", [&] { return bob_->Ack("12345"); }, "names no reply of this device"},
      {"a body on notify-ack",
       [&] {
         HeaderList h = bob_->SessionHeader();
         h.emplace_back("Ack-Token", ack);
         return bob_->http().Send("POST", "action/account/notify-ack", h, "x");
       },
       "a body on POST action/account/notify-ack"},
      {"another device's Ack-Token",
       [&] {
         CurlReply c = carol_->Poll();
         return bob_->Ack(*c.First("Ack-Token"));
       },
       "names no reply of this device"},
      {"an empty Delta after an acknowledgement",
       [&] {
         bob_->Ack(ack);
         return poll("action/account/poll-notification", {{"Delta", ""}});
       },
       "empty Delta after an acknowledged reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlReply reply = c.send();
    EXPECT_EQ(reply.status, 400);
    auto v = server().TakeViolations();
    ASSERT_EQ(v.size(), 1u) << ::testing::PrintToString(v);
    EXPECT_THAT(v[0], HasSubstr(c.violation));
  }
}

// A poll held for up to a minute: it must end with the event, not with the wait.
class HeldPollTest : public PollTest {
 protected:
  LoopbackOptions ServerOptions() const override {
    LoopbackOptions o;
    o.poll_hold = std::chrono::minutes(1);
    return o;
  }
};

TEST_F(HeldPollTest, AnEmptyPollIsHeldAndWakesForAPeersMessage) {
  // Everything so far, polled with the first reply (nothing is held while there is work).
  CurlReply r = bob_->Poll();
  ASSERT_TRUE(bob_->TakePoll(r));
  ASSERT_EQ(bob_->Ack(*r.First("Ack-Token")).status, 200);

  auto held = std::async(std::launch::async, [&] { return bob_->Poll(); });
  ASSERT_TRUE(server().WaitForHeldPolls(1));
  const auto start = std::chrono::steady_clock::now();
  const Bytes message = SendText("wake up");
  CurlReply woken = held.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  auto events = bob_->TakePoll(woken);
  ASSERT_TRUE(events) << events.error().Text();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().Footer.Hash, message);
}

}  // namespace
}  // namespace quor::loopback
