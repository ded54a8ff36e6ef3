// The send-message rules of the loopback server: the "Push-Notifications" header, the hints a
// message must carry, and what is logged.

#include "quorlib/events/container/container.h"
#include "quorlib/events/serialize.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"
#include "testing/loopback/loopback_fixture.h"
#include "testing/loopback/test_account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace quor::loopback {
namespace {

using ::testing::HasSubstr;

// Gives each test alice and bob, both logged in, and a channel of alice's organisation with bob in
// it, so that a test can send messages at once.
class SendMessageRulesTest : public LoopbackServerTest {
 protected:
  void SetUp() override {
    LoopbackServerTest::SetUp();
    // `slot` points at the member to fill, so one loop serves both accounts.
    for (auto [name, slot] : {std::pair{"alice", &alice_}, {"bob", &bob_}}) {
      auto a = TestAccount::Create(server(), ClientOptions(), name);
      ASSERT_TRUE(a) << a.error().Text();
      *slot = std::move(*a);
      ASSERT_TRUE((*slot)->LogIn());
    }
    ASSERT_TRUE(alice_->Learn(*bob_));
    auto org = alice_->OrgEvents("team");
    ASSERT_TRUE(org);
    ASSERT_TRUE(alice_->Send("new-org", *org));
    // The hash of the first event serves as the organisation's id in the steps below, so the
    // organisation has to be sent before the member and the channel.
    org_ = org->front().Footer.Hash;
    auto member = alice_->OrgMember(org_, *bob_, 'm');
    ASSERT_TRUE(member);
    events::EventBucket one{*member};
    ASSERT_TRUE(alice_->Send("org-add-member", one, org_));
    TestAccount* members[] = {bob_.get()};
    auto channel = alice_->ChannelEvents(org_, members);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(alice_->Send("new-channel", *channel, org_));
    channel_ = channel->front().Footer.Hash;
  }
  void TearDown() override {
    // The accounts go before the base class takes down its part, the reverse of SetUp.
    alice_.reset();
    bob_.reset();
    LoopbackServerTest::TearDown();
  }

  // Posts a new message of alice, its container and headers changed by `spoil`.
  CurlReply PostMessage(const std::function<void(container::Container&, HeaderList&)>& spoil) {
    // The checks here are EXPECT and not ASSERT, because a gtest ASSERT can only be used in a
    // function returning void. The message is not kept on alice's side, so repeated calls build on
    // the same previous message.
    auto m = alice_->TextMessage(channel_, "hi");
    EXPECT_TRUE(m);
    auto packed = alice_->Pack(events::EventBucket{*m});
    EXPECT_TRUE(packed);
    auto ids = alice_->Ids(org_, channel_);
    EXPECT_TRUE(ids);
    HeaderList headers = *ids;
    for (auto& h : alice_->SessionHeader()) headers.push_back(h);
    // This value notifies nobody and is accepted as it stands, so a refusal comes from what
    // `spoil` changed.
    headers.push_back({"Push-Notifications", "AA=="});
    // The change is made before the container is serialized, so it reaches the server.
    spoil(*packed, headers);
    return alice_->http().Send("POST", "action/account/send-message", headers,
                               packed->MarshalToBytes());
  }
  static void SetPush(HeaderList& headers, std::string value) {
    // Only a header already in the list is changed; none is added.
    for (auto& [name, v] : headers) {
      if (name == "Push-Notifications") v = std::move(value);
    }
  }

  StoreDirs dirs_;
  std::unique_ptr<TestAccount> alice_, bob_;
  Bytes org_, channel_;
};

// Each case breaks one rule of an otherwise valid request and expects status 400, a single
// violation and no new event. The last request follows the rules and is accepted.
TEST_F(SendMessageRulesTest, PushNotificationsAndHintsOutOfRuleAreViolations) {
  // A first message, so that the next ones have a previous message.
  events::EventBucket first{*alice_->TextMessage(channel_, "first")};
  ASSERT_TRUE(alice_->Send("send-message", first, org_, channel_));
  const Bytes prev = first[0].Footer.Hash;
  const Bytes bob = bob_->AccountHash();
  const Bytes bob_hint = bob_->seeded().Account().Header.Auxiliary.ServerHint;

  struct Case {
    const char* name;
    std::function<void(container::Container&, HeaderList&)> spoil;
    std::string violation;
  };
  const Case cases[] = {
      {"no header",
       [](auto&, HeaderList& h) {
         std::erase_if(h, [](const auto& p) { return p.first == "Push-Notifications"; });
       },
       "Push-Notifications missing"},
      {"not base64", [](auto&, HeaderList& h) { SetPush(h, "AA"); }, "not standard base64"},
      {"not a canonical array", [](auto&, HeaderList& h) { SetPush(h, util::Base64Std("xyz")); },
       "not a canonical array"},
      {"an organisation for an account",
       [&](auto&, HeaderList& h) {
         // The organisation's hash is in the journal, so the lookup succeeds and it is the event's
         // kind that gets refused.
         SetPush(h, util::Base64Std(util::JoinStringToBeSigned({BytesView(org_)})));
       },
       "no known account"},
      {"the notified account's hint left out",
       [&](auto&, HeaderList& h) {
         // Bob is a known account, so the only thing left to object to is his hint, which this
         // case does not add.
         SetPush(h, util::Base64Std(util::JoinStringToBeSigned({BytesView(bob)})));
       },
       "hint of notified account " + util::HexLower(bob)},
      {"the previous message's hint left out",
       [&](container::Container& c, auto&) {
         // The other hints are copied over, so that the previous message's is the only one
         // lacking.
         quorhints::ServerHints kept;
         for (const auto& [hash, hint] : c.ServerHints.entries()) {
           if (hash != prev) kept.Add(hash, hint);
         }
         c.ServerHints = kept;
       },
       util::HexLower(prev)},
  };
  // Refused messages must leave this count as it is.
  const size_t accepted = server().Events().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlReply r = PostMessage(c.spoil);
    EXPECT_EQ(r.status, 400);
    // Taking the violations marks them seen, so the count of one covers this case alone.
    auto v = server().TakeViolations();
    ASSERT_EQ(v.size(), 1u) << ::testing::PrintToString(v);
    EXPECT_THAT(v[0], HasSubstr(c.violation));
    EXPECT_EQ(server().Events().size(), accepted);
  }

  // Bob notified, with his hint: accepted, and logged as the target.
  CurlReply ok = PostMessage([&](container::Container& c, HeaderList& h) {
    SetPush(h, util::Base64Std(util::JoinStringToBeSigned({BytesView(bob)})));
    c.ServerHints.Add(bob, bob_hint);
  });
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(server().Log().back().push_targets, std::vector<Bytes>{bob});
}

// Two messages are built on the same previous one. The first to be sent is held, the second
// overtakes it and gets 200, and the held one then meets a chain that has moved on and gets 409.
TEST_F(SendMessageRulesTest, AHeldRequestRunsTheRealHandlerOnRelease) {
  // The fault is used up by the first matching request; the second message goes through unheld.
  server().AddFault("POST", "action/account/send-message", Fault::Hold());
  events::EventBucket stale{*alice_->TextMessage(channel_, "held")};
  // The held request blocks its sender until the release, so it needs a thread of its own. A
  // failed ASSERT in the lambda leaves only the lambda.
  std::thread held([&] {
    auto r = alice_->Post("send-message", stale, org_, channel_);
    ASSERT_TRUE(r);
    // The chain moved meanwhile: the real handler's refusal.
    EXPECT_EQ(r->status, 409);
  });
  // Without this wait the second message could arrive first and be the one held.
  ASSERT_TRUE(server().WaitForHeldRequests(1));
  // alice sends another message first, from a second connection.
  auto http2 = std::make_unique<CurlClient>(ClientOptions());
  events::EventBucket first{*alice_->TextMessage(channel_, "first")};
  auto packed = alice_->Pack(first);
  ASSERT_TRUE(packed);
  auto ids = alice_->Ids(org_, channel_);
  ASSERT_TRUE(ids);
  HeaderList headers = *ids;
  for (auto& h : alice_->SessionHeader()) headers.push_back(h);
  headers.push_back({"Push-Notifications", "AA=="});
  CurlReply r = http2->Send("POST", "action/account/send-message", headers,
                            packed->MarshalToBytes());
  EXPECT_EQ(r.status, 200);
  // The release comes only after the 200 above, which fixes the order of the two messages.
  server().ReleaseHeld();
  held.join();
  // Entries are logged in the order of their answers, so the held request is the last one although
  // it arrived first.
  EXPECT_EQ(server().Log().back().fault, "hold");
}

// The moments a test can act at (a crash test kills the sender there): as the request
// arrives, when it is lost unserved; and once it is served, before its reply goes out.
TEST_F(SendMessageRulesTest, ATestCallRunsAsTheRequestArrivesOrOnceItIsServed) {
  struct Case {
    // Also the text of the message and the fault name expected in the log.
    const char* name;
    std::function<Fault(std::function<void()>)> fault;
    // Whether the handler runs: if so, the reply is 200 and one event is added; if not, the status
    // is 0 and nothing is added.
    bool served;
  };
  const Case cases[] = {
      {"lose", Fault::Lose, false},
      {"call-after", Fault::CallAfter, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    server().AddFault("POST", "action/account/send-message", c.fault([&] { ++calls; }));
    events::EventBucket m{*alice_->TextMessage(channel_, c.name)};
    auto packed = alice_->Pack(m);
    ASSERT_TRUE(packed);
    auto ids = alice_->Ids(org_, channel_);
    ASSERT_TRUE(ids);
    HeaderList headers = *ids;
    for (auto& h : alice_->SessionHeader()) headers.push_back(h);
    headers.push_back({"Push-Notifications", "AA=="});
    // Counted anew in each round, since a served message adds to it.
    const size_t before = server().Events().size();
    // A fresh connection: a client may send again on a new one when a kept-alive one dies.
    CurlClient fresh(ClientOptions());
    CurlReply r =
        fresh.Send("POST", "action/account/send-message", headers, packed->MarshalToBytes());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.status, c.served ? 200 : 0);
    EXPECT_EQ(server().Events().size(), before + (c.served ? 1 : 0));
    EXPECT_EQ(server().Log().back().fault, c.name);
    // Only a served message is kept on alice's side. If the lost one were kept, the next round's
    // message would follow one the server does not have.
    if (c.served) ASSERT_TRUE(alice_->Keep(m, r));
  }
}

// With the switch on, the body parses directly as a single event, and its hash shows that it is
// the message just sent.
TEST_F(SendMessageRulesTest, OneEventRepliesOnRequest) {
  server().SetSendMessageReply(true);
  events::EventBucket m{*alice_->TextMessage(channel_, "one")};
  auto r = alice_->Post("send-message", m, org_, channel_);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto event = events::DeserializeEvent(r->body, nullptr);
  ASSERT_TRUE(event) << event.error().Text();
  EXPECT_EQ(event->Footer.Hash, m[0].Footer.Hash);
}

}  // namespace
}  // namespace quor::loopback
