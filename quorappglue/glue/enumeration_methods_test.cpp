// The list methods and "CurrentState" against a scripted application object, driven
// through the endpoint so that the checked bytes are what the front end receives.

#include "quorappglue/glue/enumeration_methods.h"

#include "testing/app/scripted_session.h"
#include "quorapp/serializer/serializer.h"

#include <gtest/gtest.h>

#include <functional>

namespace quor::glue {
namespace {

using namespace testfixture;

// A message body whose attachment list is not base64: the message does not convert.
Bytes BrokenBody() {
  // The characters "!" lie outside the base64 alphabet, so the body serializes as valid JSON and
  // the fault only shows when a message conversion decodes "Attachments". That is where the
  // base64.StdEncoding.DecodeString text in the expected log line comes from.
  auto s = serializer::NewJSONSerializer(nlohmann::json{{"Attachments", "!!not base64"}});
  EXPECT_TRUE(s);
  return *(*s)->Serialize();
}

// Chooses what a scripted operation does when it is called. The list test installs the script
// again for each value in this order, because a hook captures its Answer by value and keeps it
// until it is replaced.
enum class Answer { kRows, kNoRows, kFails };

// The operation's answer: a row that converts and one that does not (or, for the
// conversions that cannot fail, a second that converts), no rows, or an error.
template <class Row>
Result<RowList<Row>> Rows(Answer answer, std::function<void(Row&, char)> fill) {
  // The same text is expected as the reply's error in the list test, so a method that wrapped or
  // reworded the operation's error would fail there.
  if (answer == Answer::kFails) return Fail("Operation failed: the store is closed");
  RowList<Row> rows;
  // An empty list is a success, not an error: the methods have to turn it into an empty JSON
  // array.
  if (answer == Answer::kNoRows) return rows;
  // The row for 'a' comes first, so whether or not 'x' converts, record 0 of the answer is the one
  // made from 'a'. The cases rely on this when they name a member and value of the first record.
  for (char c : {'a', 'x'}) {
    // The list holds shared pointers, so each letter needs a row of its own. Filling one row twice
    // would leave two entries that both show 'x'.
    auto row = std::make_shared<Row>();
    fill(*row, c);
    rows.push_back(row);
  }
  return rows;
}

// The operation's argument as the test sees it: the decoded bytes, or the item name.
using RowScript = std::function<void(FakeQuorApp&, Answer, std::string* arg)>;

// One list method with its script and expectations. The cases are written as positional brace
// lists, so reordering or inserting a member here means changing every entry in ListCases. Method
// and operation are separate because they can differ: "EnumeratePeerAccounts" runs
// EnumeratePeerKeyRings.
struct ListCase {
  const char* method;
  nlohmann::json params;  // besides SessionID
  const char* operation;
  std::string arg;        // what the operation received
  RowScript script;
  // Also decides the expected size of the answer: empty means both rows come back, anything else
  // means one row comes back and this text is logged once more than before.
  std::string logged;     // for the row that does not convert; empty: every row converts
  const char* member;     // a member of the first record
  std::string value;      // its value
};

// Builds one case for each of the twelve list methods. Where a method takes an id, the case sends
// Text(letter) and expects the operation to receive Id(letter), so a method that forwarded the
// text without decoding it would fail.
std::vector<ListCase> ListCases() {
  std::vector<ListCase> cases;
  cases.push_back({"EnumerateOrgs", {}, "EnumerateOrgs", "",
                   [](FakeQuorApp& app, Answer a, std::string*) {
                     // The hook runs long after the script has returned, so the answer is captured
                     // by value. This operation takes no argument, so the recorded argument stays
                     // empty, as the case expects.
                     app.onEnumerateOrgs = [a] {
                       return Rows<OrgRow>(a, [](OrgRow& r, char c) { r.Id = Id(c); r.Name = "acme"; });
                     };
                   },
                   "", "id", Text('a')});
  // The two organisation member operations share a signature and a row type, so a pointer to the
  // hook member picks which one to script. Only Account is set on the rows: the username expected
  // below has to come from an account lookup, and 'x' has no account to find.
  auto org_members = [](auto FakeQuorApp::*slot) -> RowScript {
    return [slot](FakeQuorApp& app, Answer a, std::string* arg) {
      app.*slot = [a, arg](const Bytes& org) {
        *arg = org;
        return Rows<OrgMemberEventRow>(a, [](OrgMemberEventRow& r, char c) { r.Account = Id(c); });
      };
    };
  };
  cases.push_back({"EnumerateOrgMembers", {{"OrgID", Text('o')}}, "EnumerateOrgMembers", Id('o'),
                   org_members(&FakeQuorApp::onEnumerateOrgMembers),
                   "Error converting member " + Hex('x'), "username", "alice@example.org"});
  // Same rows as the case above, but checked through "accountId", which carries the account's id
  // as text rather than the name looked up for it.
  cases.push_back({"EnumerateOrgMemberHistory", {{"OrgID", Text('o')}}, "EnumerateOrgMemberHistory",
                   Id('o'), org_members(&FakeQuorApp::onEnumerateOrgMemberHistory),
                   "Error converting member " + Hex('x'), "accountId", Text('a')});
  // Unlike the other cases this one needs a second hook, since converting a request also asks for
  // the organisation's member history. With that history empty the request from 'a' is still open,
  // so "unapproved" is true.
  cases.push_back({"EnumerateOrgJoinRequests", {{"OrgID", Text('o')}}, "EnumerateOrgJoinRequests",
                   Id('o'),
                   [](FakeQuorApp& app, Answer a, std::string* arg) {
                     app.onEnumerateOrgJoinRequests = [a, arg](const Bytes& org) {
                       *arg = org;
                       return Rows<OrgJoinRequestRow>(a, [](OrgJoinRequestRow& r, char c) {
                         r.Id = Id(c);
                         r.Author = Id(c);
                         r.Parent = Id('o');
                       });
                     };
                     // The approval check reads the member history: nobody is a member.
                     app.onEnumerateOrgMemberHistory = [](const Bytes&) {
                       return Result<RowList<OrgMemberEventRow>>(RowList<OrgMemberEventRow>{});
                     };
                   },
                   "Error converting ojr " + Hex('x') + ": GetAccountFromID failed: no rows",
                   "unapproved", "true"});
  // The row carries only its id. "general" is therefore the result of GetChannelName for 'a', and
  // the same lookup failing for 'x' is what drops the second row.
  cases.push_back({"EnumerateChannels", {{"OrgID", Text('o')}}, "EnumerateChannels", Id('o'),
                   [](FakeQuorApp& app, Answer a, std::string* arg) {
                     app.onEnumerateChannels = [a, arg](const Bytes& org) {
                       *arg = org;
                       return Rows<ChannelRow>(a, [](ChannelRow& r, char c) { r.Id = Id(c); });
                     };
                   },
                   "Error getting channel " + Hex('x') + ": GetChannelName failed: no rows", "name",
                   "general"});
  // The channel counterpart of org_members: one script maker for the current members and the
  // history, which differ only in the hook they fill.
  auto channel_members = [](auto FakeQuorApp::*slot) -> RowScript {
    return [slot](FakeQuorApp& app, Answer a, std::string* arg) {
      app.*slot = [a, arg](const Bytes& channel) {
        *arg = channel;
        return Rows<ChannelMemberEventRow>(a, [](ChannelMemberEventRow& r, char c) { r.Account = Id(c); });
      };
    };
  };
  cases.push_back({"EnumerateChannelMembers", {{"ChannelID", Text('c')}}, "EnumerateChannelMembers",
                   Id('c'), channel_members(&FakeQuorApp::onEnumerateChannelMembers),
                   "Error converting member " + Hex('x'), "username", "alice@example.org"});
  cases.push_back({"EnumerateChannelMemberHistory", {{"ChannelID", Text('c')}},
                   "EnumerateChannelMemberHistory", Id('c'),
                   channel_members(&FakeQuorApp::onEnumerateChannelMemberHistory),
                   "Error converting member " + Hex('x'), "accountId", Text('a')});
  // The operation takes two ids, so the hook records them joined, organisation first. Passing them
  // in the wrong order would give Id('c') + Id('o') and fail the comparison.
  cases.push_back({"EnumerateMessages", {{"OrgID", Text('o')}, {"ChannelID", Text('c')}},
                   "EnumerateMessages", Id('o') + Id('c'),
                   [](FakeQuorApp& app, Answer a, std::string* arg) {
                     app.onEnumerateMessages = [a, arg](const Bytes& org, const Bytes& channel,
                                                        const StringMap&) {
                       *arg = org + channel;
                       return Rows<MessageRow>(a, [](MessageRow& r, char c) {
                         r.Id = Id(c);
                         r.Text = "hi";
                         // Only the second row gets the broken body. The first keeps an empty Data
                         // and still converts, so a message without a body is not an error.
                         if (c == 'x') r.Data = BrokenBody();
                       });
                     };
                   },
                   "Error getting regular message " + Hex('x') +
                       ": base64.StdEncoding.DecodeString",
                   "text", "hi"});
  // The row's Parent names the account and its Id the key ring. Both use the same letter here;
  // ScriptSnapshot gives them different ones.
  cases.push_back({"EnumeratePeerAccounts", {}, "EnumeratePeerKeyRings", "",
                   [](FakeQuorApp& app, Answer a, std::string*) {
                     app.onEnumeratePeerKeyRings = [a] {
                       return Rows<AccountKeyRingRow>(a, [](AccountKeyRingRow& r, char c) {
                         r.Id = Id(c);
                         r.Parent = Id(c);
                       });
                     };
                   },
                   "Could not convert peer keyring " + Hex('x') + ": GetAccountFromID failed",
                   "username", "alice@example.org"});
  // The verified account is 'b' in both rows, so "peerUsername" resolves to bob either way. What
  // fails for 'x' is the lookup of the author.
  cases.push_back({"EnumeratePeerVerifications", {{"PeerAccountID", Text('b')}},
                   "EnumeratePeerVerifications", Id('b'),
                   [](FakeQuorApp& app, Answer a, std::string* arg) {
                     app.onEnumeratePeerVerifications = [a, arg](const Bytes& peer) {
                       *arg = peer;
                       return Rows<PeerKeyRingVerificationRow>(a, [](PeerKeyRingVerificationRow& r, char c) {
                         r.Id = Id(c);
                         r.Author_account = Id(c);
                         r.Verified_account = Id('b');
                       });
                     };
                   },
                   "Could not convert verification " + Hex('x') + ": GetAccountFromID failed",
                   "peerUsername", "bob@example.org"});
  // "Item" is a plain name, not an id, so the operation must receive "avatar" exactly as it was
  // sent, with no decoding.
  cases.push_back({"EnumerateProfiles", {{"Item", "avatar"}}, "EnumerateProfiles", "avatar",
                   [](FakeQuorApp& app, Answer a, std::string* arg) {
                     app.onEnumerateProfiles = [a, arg](const std::string& item) {
                       *arg = item;
                       return Rows<ProfileRow>(a, [](ProfileRow& r, char c) { r.Id = Id(c); r.Item = "avatar"; });
                     };
                   },
                   "", "item", "avatar"});
  cases.push_back({"EnumerateIntegrationProfiles", {}, "EnumerateIntegrationProfiles", "",
                   [](FakeQuorApp& app, Answer a, std::string*) {
                     app.onEnumerateIntegrationProfiles = [a] {
                       return Rows<IntegrationProfileRow>(a, [](IntegrationProfileRow& r, char c) { r.Id = Id(c); });
                     };
                   },
                   "", "integrationPubID", Text('a')});
  return cases;
}

// Lets one string column describe members of different JSON types: a string is returned without
// quotes, anything else as its JSON text, so the boolean true compares equal to "true". A missing
// member throws from at() instead of passing unnoticed.
std::string Member(const nlohmann::json& record, const char* member) {
  const auto& v = record.at(member);
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Takes each case through rows, no rows, an error and a bad session. All cases share one
// application object and one log, which is why calls and log lines are compared with counts taken
// just before.
TEST_F(ScriptedSession, EveryListMethodCallsItsOperationAndConvertsItsRows) {
  for (const ListCase& c : ListCases()) {
    SCOPED_TRACE(c.method);
    // Cases written with {} hold a JSON null, which is replaced by an empty object before the
    // session id is added.
    nlohmann::json params = c.params.is_null() ? nlohmann::json::object() : c.params;
    params["SessionID"] = 1;
    // The hooks keep this string's address, so it has to live through all calls of the case. A new
    // one per case starts empty, which is what methods without an argument expect to find.
    std::string arg;

    // Rows: the one that does not convert is left out and logged once.
    c.script(*app_, Answer::kRows, &arg);
    // The call at this index is the first one the method makes. Later calls, such as account
    // lookups during conversion, are not compared.
    size_t before = app_->Calls().size();
    // The four member methods log the same text for 'x', so an absolute count would grow from case
    // to case. Only the increase by one is checked.
    const int logged_before = c.logged.empty() ? 0 : log_.sink().Count(c.logged);
    Reply r = Call(c.method, params);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(app_->Calls().at(before), c.operation);
    EXPECT_EQ(arg, c.arg);
    ASSERT_TRUE(r.result.is_array()) << r.result;
    // Stops the test on a wrong size, since the next line reads record 0.
    ASSERT_EQ(r.result.size(), c.logged.empty() ? 2u : 1u) << r.result;
    EXPECT_EQ(Member(r.result[0], c.member), c.value);
    if (!c.logged.empty()) EXPECT_EQ(log_.sink().Count(c.logged), logged_before + 1) << c.logged;

    // No rows: [], never null.
    c.script(*app_, Answer::kNoRows, &arg);
    r = Call(c.method, params);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.result, nlohmann::json::array());

    // The operation's error, unchanged.
    c.script(*app_, Answer::kFails, &arg);
    r = Call(c.method, params);
    EXPECT_EQ(r.error, "Operation failed: the store is closed");
    EXPECT_EQ(r.result, "");

    // A bad session calls nothing.
    before = app_->Calls().size();
    // The count was taken again above because the earlier calls added to it. An unknown session
    // must be refused before the application object is touched, so the count stays the same.
    params["SessionID"] = 9;
    EXPECT_EQ(Call(c.method, params).error, "Unknown session");
    EXPECT_EQ(app_->Calls().size(), before);
  }
}

TEST_F(ScriptedSession, MessageFiltersPageByRawIds) {
  // Optional, so that a call that never reached the operation can be told from one that passed an
  // empty filter map. It is reset before each case for the same reason.
  std::optional<StringMap> seen;
  app_->onEnumerateMessages = [&](const Bytes&, const Bytes&, const StringMap& f) {
    seen = f;
    return Result<RowList<MessageRow>>(RowList<MessageRow>{});
  };
  const std::string m = Text('m');
  struct Case {
    const char* name;
    nlohmann::json filters;  // null: left out
    StringMap expected;
  };
  // Both paging keys often appear together to show that only one is rewritten: for
  // "paging-before-id", "before" turns from Text('m') into Id('m') while "after" keeps its text.
  // An undecodable "!!!" leaves the key in place with no bytes, and the call still succeeds.
  const Case cases[] = {
      {"none", nullptr, {}},
      {"empty", nlohmann::json::object(), {}},
      {"limit", {{"type", "limit"}, {"limit", "1"}}, {{"type", "limit"}, {"limit", "1"}}},
      {"before", {{"type", "paging-before-id"}, {"before", m}, {"after", m}, {"limit", "5"}},
       {{"type", "paging-before-id"}, {"before", Id('m')}, {"after", m}, {"limit", "5"}}},
      {"from is before", {{"type", "paging-from-id"}, {"before", m}, {"limit", "5"}},
       {{"type", "paging-from-id"}, {"before", Id('m')}, {"limit", "5"}}},
      {"after", {{"type", "paging-after-id"}, {"after", m}, {"before", m}},
       {{"type", "paging-after-id"}, {"after", Id('m')}, {"before", m}}},
      {"before that does not decode", {{"type", "paging-before-id"}, {"before", "!!!"}},
       {{"type", "paging-before-id"}, {"before", ""}}},
      {"other type", {{"type", "newest"}, {"before", m}}, {{"type", "newest"}, {"before", m}}},
      {"no type", {{"before", m}, {"x", "y"}}, {{"before", m}, {"x", "y"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.reset();
    nlohmann::json params = {{"SessionID", 1}, {"OrgID", Text('o')}, {"ChannelID", Text('c')}};
    // A null leaves "Filters" out of the request altogether, and the operation then sees the same
    // empty map as for an explicit empty object.
    if (!c.filters.is_null()) params["Filters"] = c.filters;
    EXPECT_EQ(Call("EnumerateMessages", params).error, "");
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, c.expected);
  }
  // The operation's own refusal of a type reaches the front end unchanged.
  app_->onEnumerateMessages = [](const Bytes&, const Bytes&, const StringMap& f) {
    return Result<RowList<MessageRow>>(Fail("Unknown filter " + f.at("type")));
  };
  // OrgID and ChannelID are left out here, yet the operation is still reached: the expected text
  // can only come from its hook.
  EXPECT_EQ(Call("EnumerateMessages", {{"SessionID", 1}, {"Filters", {{"type", "newest"}}}}).error,
            "Unknown filter newest");
}

// One organisation 'o' with an ordinary channel 'c', a direct conversation 'd' and a channel
// 'x' without a name row; a key ring 'k' of alice's and 'y' of an unknown account.
void ScriptSnapshot(FakeQuorApp& app, std::shared_ptr<FakeQuorApp> accounts) {
  // A new FakeQuorApp has none of the fixture's account and channel name hooks, so they are copied
  // over. Without them neither usernames nor channel names would resolve as the tests expect.
  app.onGetAccountFromID = accounts->onGetAccountFromID;
  app.onGetChannelName = accounts->onGetChannelName;
  app.onAccountPubID = [] { return Id('a'); };
  app.onKeyRingPubID = [] { return Id('k'); };
  app.onKeyRingFingerprint = [] { return Id('k'); };
  app.onEnumerateOrgs = [] {
    auto o = std::make_shared<OrgRow>();
    o->Id = Id('o');
    return Result<RowList<OrgRow>>(RowList<OrgRow>{o});
  };
  app.onEnumeratePeerKeyRings = [] {
    return Rows<AccountKeyRingRow>(Answer::kRows, [](AccountKeyRingRow& r, char c) {
      // The letters 'a' and 'x' become key ring 'k' of account 'a' and key ring 'y' of account
      // 'x'. The second fails on its account, so the log line names 'y', the key ring, not 'x'.
      r.Id = Id(c == 'a' ? 'k' : 'y');
      r.Parent = Id(c);
    });
  };
  app.onEnumerateChannels = [](const Bytes& org) {
    RowList<ChannelRow> rows;
    // The rows differ only in their id, so nothing in a row itself marks 'd' as a direct
    // conversation.
    for (char c : {'c', 'd', 'x'}) {
      rows.push_back(std::make_shared<ChannelRow>());
      rows.back()->Id = Id(c);
      rows.back()->Parent = org;
    }
    return Result<RowList<ChannelRow>>(rows);
  };
  app.onEnumerateMessages = [](const Bytes& org, const Bytes& channel, const StringMap& f) {
    // These checks run on each call, so asking for the messages of an ordinary channel, or for
    // more than the single latest one, fails even where the final answer would look right.
    EXPECT_EQ(org, Id('o'));
    EXPECT_EQ(channel, Id('d'));
    EXPECT_EQ(f, (StringMap{{"type", "limit"}, {"limit", "1"}}));
    auto m = std::make_shared<MessageRow>();
    m->Id = Id('m');
    m->Channel = channel;
    m->Text = "latest";
    return Result<RowList<MessageRow>>(RowList<MessageRow>{m});
  };
  app.onEnumerateChannelMembers = [](const Bytes& channel) {
    EXPECT_EQ(channel, Id('d'));
    return Rows<ChannelMemberEventRow>(Answer::kRows, [channel](ChannelMemberEventRow& r, char c) {
      r.Account = Id(c);
      r.Parent = channel;
    });
  };
  // Different counts per channel show that each one is asked for with its own id: 3 for 'c', 1 for
  // 'd'.
  app.onGetUnreadCount = [](const Bytes&, const Bytes& channel) -> Result<int> {
    return channel == Id('c') ? 3 : 1;
  };
}

class CurrentStateTest : public ScriptedSession {
 protected:
  // A new session on a new scripted object, changed by `change`.
  std::shared_ptr<FakeQuorApp> Fresh(const std::function<void(FakeQuorApp&)>& change = {}) {
    auto app = std::make_shared<FakeQuorApp>();
    ScriptSnapshot(*app, scripts_);
    // Runs after the standard script, so a test replaces just the hooks it cares about. The
    // default argument is an empty function, which tests false and is skipped.
    if (change) change(*app);
    // Has to come before NewSession, so that the session opens on this object and not on the
    // previous one.
    app_ = app;
    auto id = registry_.NewSession();
    EXPECT_TRUE(id);
    session_ = *id;
    return app;
  }
  Reply State(int stage) { return Call("CurrentState", {{"SessionID", session_}, {"Stage", stage}}); }

  // Initialised during construction, when app_ still is the fixture's first object. Fresh later
  // replaces app_, and this pointer keeps the original hooks available to every new object.
  const std::shared_ptr<FakeQuorApp> scripts_ = app_;  // the accounts and channel names
  int64_t session_ = 1;
};

TEST_F(CurrentStateTest, StagesAndChannelKinds) {
  for (int stage : {0, 1, 2}) {
    SCOPED_TRACE(stage);
    // Only stage 1 reads unread counts and last messages. Stages 0 and 2 list the same channels,
    // members and peers but leave those two at their empty values.
    const bool full = stage == 1;
    // A new object per stage starts its call counts at zero, so the exact counts below belong to
    // this stage alone.
    auto app = Fresh();
    Reply r = State(stage);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.result["orgs"].size(), 1u);
    const auto& channels = r.result["orgs"][0]["channels"];
    ASSERT_EQ(channels.size(), 2u) << channels;  // 'x' left out
    const auto& ordinary = channels[0];
    const auto& direct = channels[1];
    EXPECT_EQ(ordinary["id"], Text('c'));
    EXPECT_EQ(ordinary["unreadCount"], full ? 3 : 0);
    EXPECT_TRUE(ordinary["members"].is_null());
    // An ordinary channel has null "members" but still carries a "lastMessage" record, with empty
    // fields rather than null.
    EXPECT_EQ(ordinary["lastMessage"]["id"], "");
    EXPECT_EQ(direct["id"], Text('d'));
    EXPECT_EQ(direct["unreadCount"], full ? 1 : 0);
    ASSERT_EQ(direct["members"].size(), 1u);  // 'x' left out
    EXPECT_EQ(direct["members"][0]["username"], "alice@example.org");
    EXPECT_EQ(direct["lastMessage"]["text"], full ? "latest" : "");
    // Only the direct channel asks for its last message, while both listed channels ask for an
    // unread count. Channel 'x' is dropped before either question, so the count is 2 and not 3.
    EXPECT_EQ(app->CallCount("EnumerateMessages"), full ? 1u : 0u);
    EXPECT_EQ(app->CallCount("GetUnreadCount"), full ? 2u : 0u);
    // Peers: alice's key ring ('y' of an unknown account left out), then the own entry.
    ASSERT_EQ(r.result["peers"].size(), 2u);
    EXPECT_EQ(r.result["peers"][0]["username"], "alice@example.org");
    // The own entry has the same account and key ring as alice's but is neither merged with it nor
    // given her username.
    EXPECT_EQ(r.result["peers"][1],
              (nlohmann::json{{"accountId", Text('a')}, {"keyRingId", Text('k')},
                              {"username", ""}, {"fingerprint", Text('k')}}));
  }
  // One line per stage, as the log outlives the sessions. This text has no channel id, unlike the
  // one "EnumerateChannels" logs for the same failure.
  EXPECT_EQ(log_.sink().Count("Error converting channelRow: GetChannelName failed: no rows"), 3);
  EXPECT_EQ(log_.sink().Count("Error converting member " + Hex('x')), 3);
  EXPECT_EQ(log_.sink().Count("Could not convert peer keyring " + Hex('y')), 3);
}

// Where the list methods answer [] for nothing found, the state gives null for both "orgs" and
// "channels". The peers do not depend on organisations and still end with the own account.
TEST_F(CurrentStateTest, NoOrganisationAndOrganisationWithoutChannels) {
  Fresh([](FakeQuorApp& a) {
    a.onEnumerateOrgs = [] { return Result<RowList<OrgRow>>(RowList<OrgRow>{}); };
  });
  Reply r = State(1);
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.result["orgs"].is_null());
  EXPECT_EQ(r.result["peers"].back()["username"], "");

  Fresh([](FakeQuorApp& a) {
    a.onEnumerateChannels = [](const Bytes&) { return Result<RowList<ChannelRow>>(RowList<ChannelRow>{}); };
  });
  r = State(1);
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.result["orgs"][0]["channels"].is_null());
}

TEST_F(CurrentStateTest, WhichFailuresEndTheCall) {
  // Static, so the hooks below can use it without capturing it.
  static const Error broken = Error::New("Sub-call failed: broken");
  struct Case {
    const char* name;
    std::function<void(FakeQuorApp&)> breaks;
    // Entries that stop after the hook leave this null through aggregate initialisation, which
    // marks them as failures that end the call.
    const char* direct_member;  // null: the call fails with the error; else this member
    nlohmann::json value;       // of the direct channel has this value
  };
  // The first five break a listing and fail the whole call. The last two break a detail of one
  // channel, which falls back to 0 or to an empty message record while the rest of the state is
  // still answered.
  const Case cases[] = {
      {"organisations", [](FakeQuorApp& a) { a.onEnumerateOrgs = [] { return Result<RowList<OrgRow>>(Fail(broken)); }; }},
      {"key rings", [](FakeQuorApp& a) { a.onEnumeratePeerKeyRings = [] { return Result<RowList<AccountKeyRingRow>>(Fail(broken)); }; }},
      {"channels", [](FakeQuorApp& a) { a.onEnumerateChannels = [](const Bytes&) { return Result<RowList<ChannelRow>>(Fail(broken)); }; }},
      {"direct messages", [](FakeQuorApp& a) { a.onEnumerateMessages = [](const Bytes&, const Bytes&, const StringMap&) { return Result<RowList<MessageRow>>(Fail(broken)); }; }},
      {"direct members", [](FakeQuorApp& a) { a.onEnumerateChannelMembers = [](const Bytes&) { return Result<RowList<ChannelMemberEventRow>>(Fail(broken)); }; }},
      {"unread count", [](FakeQuorApp& a) { a.onGetUnreadCount = [](const Bytes&, const Bytes&) { return Result<int>(Fail(broken)); }; },
       "unreadCount", 0},
      {"last message does not convert", [](FakeQuorApp& a) {
         a.onEnumerateMessages = [](const Bytes&, const Bytes&, const StringMap&) {
           auto m = std::make_shared<MessageRow>();
           // The id is set so that the expected empty "id" proves nothing of the half-converted
           // message is kept, and so that the log can be searched for it.
           m->Id = Id('m');
           m->Data = BrokenBody();
           return Result<RowList<MessageRow>>(RowList<MessageRow>{m});
         }; },
       "lastMessage", nlohmann::json::parse(
           R"({"attachments":null,"channelId":"","creationTime":0,"deleted":false,"deletionAccountId":"",)"
           R"("deletionTime":0,"id":"","integration":false,"otherData":"","senderAccountId":"","text":""})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(c.breaks);
    // Stage 1 is needed here, since the other stages never call the message and unread count
    // hooks.
    Reply r = State(1);
    if (c.direct_member == nullptr) {
      EXPECT_EQ(r.error, "Sub-call failed: broken");
      EXPECT_EQ(r.result, "");
      continue;
    }
    ASSERT_EQ(r.error, "");
    // Index 1 is the direct channel 'd': 'c' comes first and 'x' is left out.
    EXPECT_EQ(r.result["orgs"][0]["channels"][1][c.direct_member], c.value);
    // A last message that does not convert is not logged.
    EXPECT_FALSE(log_.sink().Contains(Hex('m')));
  }
}

}  // namespace
}  // namespace quor::glue
