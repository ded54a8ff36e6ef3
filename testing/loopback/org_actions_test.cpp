// The loopback server's organisation rules: shapes of the buckets that create
// organisations, channels and join requests, and set-org-preferences (what it takes, who
// may, what members get in their polls).

#include "quorlib/events/container/container.h"
#include "quorlib/events/org_join_request.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/reader.h"
#include "testing/loopback/loopback_fixture.h"
#include "testing/loopback/test_account.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <span>

namespace quor::loopback {
namespace {

// Gives each test two logged-in accounts, alice and bob, who know each other. Alice creates the
// organisations; bob is the plain member or the one asking to join. The helpers go through the
// accounts' own stores, so the events they send are properly signed and a refusal comes from the
// rule under test.
class OrgActionsTest : public LoopbackServerTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because the accounts are created on its server().
    LoopbackServerTest::SetUp();
    for (auto [name, slot] : {std::pair{"alice", &alice_}, {"bob", &bob_}}) {
      auto a = TestAccount::Create(server(), ClientOptions(), name);
      ASSERT_TRUE(a) << a.error().Text();
      *slot = std::move(*a);
      ASSERT_TRUE((*slot)->LogIn());
    }
    ASSERT_TRUE(alice_->Learn(*bob_));
    ASSERT_TRUE(bob_->Learn(*alice_));
  }
  void TearDown() override {
    // The accounts were created on the server, so they are destroyed before the base fixture
    // cleans up.
    alice_.reset();
    bob_.reset();
    LoopbackServerTest::TearDown();
  }

  // A new organisation of alice's, stored on both sides; with bob as member when asked.
  Bytes Org(std::string_view name, bool with_bob) {
    auto org = alice_->OrgEvents(name);
    // EXPECT and not ASSERT here: a failing ASSERT returns without a value, which a function
    // returning Bytes cannot do.
    EXPECT_TRUE(org);
    EXPECT_TRUE(alice_->Send("new-org", *org));
    // The organisation event leads the bucket, and its hash is the id by which the server and the
    // headers name the organisation.
    const Bytes id = org->front().Footer.Hash;
    if (with_bob) {
      auto member = alice_->OrgMember(id, *bob_, 'm');
      EXPECT_TRUE(member);
      events::EventBucket one{*member};
      EXPECT_TRUE(alice_->Send("org-add-member", one, id));
      // Bob takes in the poll that brings his membership, so that his store knows the organisation
      // before a test uses it.
      EXPECT_TRUE(bob_->TakePoll(bob_->Poll()));
    }
    return id;
  }

  // The request is always bob's. Finalize comes last because it completes the event from the
  // fields set before it.
  events::Event JoinRequest(BytesView org) {
    events::Event e(std::make_shared<events::EventPartOrgJoinRequest>());
    e.Header.ParentHash = Bytes(org);
    EXPECT_TRUE(e.Finalize(&bob_->store()));
    return e;
  }

  // POSTs a container of `json` entries to set-org-preferences as `who`.
  CurlReply SetPreferences(TestAccount& who, BytesView org,
                           const std::map<std::string, nlohmann::json>& json) {
    // The entries are JSON and not events, so the container is built by hand and sent with the
    // identifier and session headers added here. A nullptr value becomes JSON null, which the
    // action takes as no change.
    container::Container c;
    for (const auto& [name, value] : json) EXPECT_TRUE(c.SetJSON(name, value));
    auto headers = who.Ids(org, {});
    EXPECT_TRUE(headers);
    for (auto& h : who.SessionHeader()) headers->push_back(std::move(h));
    return who.http().Send("POST", "action/account/set-org-preferences", *headers,
                           c.MarshalToBytes());
  }

  StoreDirs dirs_;
  std::unique_ptr<TestAccount> alice_, bob_;
};

TEST_F(OrgActionsTest, BucketShapesTheRulesTakeButTheActionForbids) {
  // Bob is left out of `first`, so that he can ask to join it and alice can add him. `second`
  // serves as the wrong organisation in the headers, and bob belongs to it because one case has
  // him name it.
  const Bytes first = Org("first", false);
  const Bytes second = Org("second", true);
  struct Case {
    const char* name;
    std::function<Result<CurlReply>()> post;
    const char* violation;
  };
  // Each lambda builds its events only when the loop calls it, after the count of stored events
  // was read.
  const Case cases[] = {
      {"new-org with an Org-Identifier",
       [&] { return alice_->Post("new-org", *alice_->OrgEvents("third"), first); },
       "identifier header on new-org"},
      {"new-channel naming another organisation",
       [&] {
         return alice_->Post("new-channel",
                             *alice_->ChannelEvents(first, std::span<TestAccount* const>{}),
                             second);
       },
       "Org-Identifier does not name the channel's organisation"},
      {"a join request with an Org-Identifier",
       [&] { return bob_->Post("new-org-join-request", {JoinRequest(first)}, second); },
       "identifier header on new-org-join-request"},
      {"org-add-member without Org-Identifier",
       [&] { return alice_->Post("org-add-member", {*alice_->OrgMember(first, *bob_, 'm')}); },
       "Org-Identifier missing on org-add-member"},
      {"org-add-member naming another organisation",
       [&] {
         return alice_->Post("org-add-member", {*alice_->OrgMember(first, *bob_, 'm')}, second);
       },
       "identifier headers do not name the events' organisation on org-add-member"},
      {"two join requests",
       [&] {
         return bob_->Post("new-org-join-request", {JoinRequest(first), JoinRequest(first)});
       },
       "new-org-join-request carries no single join request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count matters most for org-add-member naming another organisation: that violation arises
    // only for an event found in the journal, and yet the event must not be among the accepted
    // ones afterwards.
    const size_t count = server().Events().size();
    auto reply = c.post();
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->status, 400);
    // Taking the violations empties the list, so each case must add exactly one of its own.
    EXPECT_EQ(server().TakeViolations().size(), 1u);
    EXPECT_EQ(reply->body, "test server: " + std::string(c.violation));
    EXPECT_EQ(server().Events().size(), count) << "nothing is kept";
  }
  // The same join request alone: 200, empty body, kept.
  auto alone = bob_->Post("new-org-join-request", {JoinRequest(first)});
  // Bob's request passes once it stands alone and without an identifier header, which shows that
  // the two cases above failed for their shape and not for the event.
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->status, 200);
  EXPECT_TRUE(alone->body.empty());
}

TEST_F(OrgActionsTest, SetOrgPreferencesTakesTwoJSONEntriesFromAnAdmin) {
  const Bytes org = Org("prefs", true);
  struct Case {
    const char* name;
    std::map<std::string, nlohmann::json> json;
    const char* violation;
  };
  // Each case breaks one rule. A braced list of pairs that begin with text becomes a JSON object
  // in nlohmann::json, so {{"a", 1}} is {"a":1}, and {{"a", "b"}} is an object where the action
  // wants an array.
  const Case bad[] = {
      {"an unknown entry", {{"SetPreferences", nullptr}, {"ClearPreferences", nullptr}, {"X", 1}},
       "unexpected entry X"},
      {"a missing entry", {{"SetPreferences", nullptr}},
       "SetPreferences or ClearPreferences missing or not JSON"},
      {"a value that is no text", {{"SetPreferences", {{"a", 1}}}, {"ClearPreferences", nullptr}},
       "SetPreferences value of a is no text"},
      {"a clear list that is an object",
       {{"SetPreferences", nullptr}, {"ClearPreferences", {{"a", "b"}}}},
       "ClearPreferences is no array"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    CurlReply reply = SetPreferences(*alice_, org, c.json);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "test server: " + std::string(c.violation));
    EXPECT_EQ(server().TakeViolations().size(), 1u);
  }

  // Bob's request is well formed but he is only an 'm' member, so this is a refusal: the reason is
  // read from Error-Message, and no violation is taken.
  CurlReply refused =
      SetPreferences(*bob_, org, {{"SetPreferences", {{"a", "1"}}}, {"ClearPreferences", nullptr}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.First("Error-Message").value_or(""),
            "only owners and admins can set organisation preferences");

  CurlReply set = SetPreferences(
      *alice_, org, {{"SetPreferences", {{"a", "1"}, {"b", "2"}}}, {"ClearPreferences", nullptr}});
  EXPECT_EQ(set.status, 200);
  // Bob may not set preferences but is still owed the result, since every member who is not banned
  // gets it.
  CurlReply poll = bob_->Poll();
  ASSERT_EQ(poll.status, 200);
  util::BytesReader reader(poll.body);
  auto got = container::Unmarshal(reader, nullptr);
  ASSERT_TRUE(got) << got.error().Text();
  auto [entry, present] = got->GetBytes("OrgPreferences");
  ASSERT_TRUE(present);
  // The entry is compared as parsed JSON, so the order of keys does not matter: one organisation
  // id in lower-case hexadecimal, with its whole map below it.
  EXPECT_EQ(nlohmann::json::parse(entry),
            (nlohmann::json{{util::HexLower(org), {{"a", "1"}, {"b", "2"}}}}));
}

}  // namespace
}  // namespace quor::loopback
