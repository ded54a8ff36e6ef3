// Two users' machines, each a quorappglue process with its own directories, driven over
// HTTP and "/notify" only, as the front end drives them, against one loopback messaging
// server: accounts, an organisation and a channel, a join request and the admission,
// messages both ways with their notifications and read markers, and one machine ended and
// started again on its own directories.

#include "testing/app/front_end.h"
#include "testing/loopback/loopback_fixture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace quor {
namespace {

using nlohmann::json;
using testing::FrontEnd;
using testing::FrontEndReply;

constexpr int kNotifierStart = 1;

class Scenario : public loopback::LoopbackServerTest {
 protected:
  loopback::LoopbackOptions ServerOptions() const override {
    loopback::LoopbackOptions o;
    o.tls = false;
    o.poll_hold = std::chrono::milliseconds(200);  // keeps the run quick
    return o;
  }

  // One user's machine: a program configured for the server, its session 1 and stream.
  struct Machine {
    std::unique_ptr<FrontEnd> program = std::make_unique<FrontEnd>();
    int64_t session = 0;

    FrontEndReply Call(std::string_view method, json params = json::object()) {
      params["sessionId"] = session;
      return program->Call(method, params);
    }
    // Calls `method` and expects it to succeed; gives the result.
    json Ok(std::string_view method, json params = json::object()) {
      FrontEndReply r = Call(method, std::move(params));
      EXPECT_EQ(r.error, "") << method;
      return r.result;
    }
    // The first change of type `type` whose data holds an element `match` accepts.
    std::optional<json> Change(const std::string& type,
                               const std::function<bool(const json&)>& match) {
      return program->WaitFrame(session, [&](const json& change) {
        if (!change.is_object() || change.value("type", "") != type) return false;
        const json& data = change["data"];
        if (data.is_array()) return std::any_of(data.begin(), data.end(), match);
        return match(data);
      });
    }
    bool NotifyEvent(int code) {
      return Change("notify-event",
                    [&](const json& d) { return d.value("EventCode", -1) == code; })
          .has_value();
    }
    // A regular message with `text` has come on the stream; gives it.
    std::optional<json> Message(const std::string& text) {
      std::optional<json> found;
      Change("message", [&](const json& d) {
        for (const json& m : d.value("regularMessages", json::array())) {
          if (m.value("text", "") == text) found = m;
        }
        return found.has_value();
      });
      return found;
    }
  };

  // Step 1: configured, no accounts, session 1, "/notify" open.
  void Begin(Machine& m) {
    FrontEndReply configured = m.program->Configure("localhost", server().Port(), QUOR_SCHEMA_DIR);
    EXPECT_EQ(configured.error, "");
    EXPECT_EQ(configured.result, nullptr);
    FrontEndReply accounts = m.program->Call("EnumerateLocalAccounts", json::object());
    EXPECT_EQ(accounts.result, json::array());
    FrontEndReply session = m.program->Call("NewSession", json::object());
    EXPECT_EQ(session.result, json({{"SessionID", 1}}));
    m.session = 1;
    ASSERT_TRUE(m.program->OpenNotify(m.session));
  }

  static json NewAccount(const std::string& username) {
    return {{"username", username}, {"serverURI", "localhost"}, {"phoneNumber", ""},
            {"totpVerifier", ""}, {"deviceName", "laptop"}, {"password", username + " pw"},
            {"platform", "linux"}, {"osRelease", "6.1"}, {"notifyToken", ""},
            {"emailConfirmCode", ""}};
  }

  static std::vector<std::string> Texts(const json& messages) {
    std::vector<std::string> out;
    for (const json& m : messages) out.push_back(m.value("text", "?"));
    return out;
  }
};

TEST_F(Scenario, TwoUsersTalkAndOneComesBack) {
  Machine alice, bob;
  // 1.
  Begin(alice);
  Begin(bob);

  // 2. Accounts; each stream says its notifier started.
  EXPECT_EQ(alice.Ok("CreateAccount", NewAccount("alice")), "null");
  EXPECT_EQ(bob.Ok("CreateAccount", NewAccount("bob")), "null");
  EXPECT_TRUE(alice.NotifyEvent(kNotifierStart));
  EXPECT_TRUE(bob.NotifyEvent(kNotifierStart));
  const std::string alice_id = alice.Ok("AccountId");
  const std::string bob_id = bob.Ok("AccountId");

  // 3. alice's organisation and channel.
  const json org = alice.Ok("NewOrg", {{"name", "Team"}, {"discoverable", false}});
  EXPECT_EQ(org.value("founderAccountId", ""), alice_id);
  const std::string org_id = org.value("id", "");
  ASSERT_FALSE(org_id.empty());
  const json channel = alice.Ok("NewChannel", {{"orgId", org_id}, {"name", "general"}});
  ASSERT_TRUE(channel.is_string()) << channel;
  const std::string channel_id = channel;
  ASSERT_FALSE(channel_id.empty());

  // 4. bob asks to join (the id handed over as people would); alice sees the request.
  EXPECT_EQ(bob.Ok("NewOrgJoinRequest", {{"orgId", org_id}}), "null");
  EXPECT_TRUE(alice.Change("org-join-request", [&](const json& d) {
    return d.value("accountId", "") == bob_id;
  }));
  const json requests = alice.Ok("EnumerateOrgJoinRequests", {{"orgId", org_id}});
  ASSERT_EQ(requests.size(), 1u) << requests;
  EXPECT_EQ(requests[0].value("accountId", ""), bob_id);

  // 5. alice admits bob to both; his stream brings them.
  EXPECT_EQ(alice.Ok("OrgAddMember",
                     {{"orgId", org_id}, {"memberAccountId", bob_id}, {"memberState", "m"}}),
            "null");
  EXPECT_EQ(alice.Ok("ChannelAddMember", {{"orgId", org_id},
                                          {"channelId", channel_id},
                                          {"memberAccountId", bob_id},
                                          {"memberState", "m"}}),
            "null");
  EXPECT_TRUE(bob.Change("org", [&](const json& d) { return d.value("id", "") == org_id; }));
  EXPECT_TRUE(
      bob.Change("channel", [&](const json& d) { return d.value("id", "") == channel_id; }));
  const json bob_orgs = bob.Ok("EnumerateOrgs");
  ASSERT_EQ(bob_orgs.size(), 1u) << bob_orgs;
  EXPECT_EQ(bob_orgs[0].value("name", ""), "Team");
  const json bob_channels = bob.Ok("EnumerateChannels", {{"orgId", org_id}});
  ASSERT_EQ(bob_channels.size(), 1u) << bob_channels;
  EXPECT_EQ(bob_channels[0].value("id", ""), channel_id);
  EXPECT_EQ(bob_channels[0].value("name", ""), "general");

  // 6. alice says hello; bob's stream brings it; his unread count goes 1 then 0.
  const json in_channel = {{"orgId", org_id}, {"channelId", channel_id}};
  json hello_params = in_channel;
  hello_params["text"] = "hello";
  const json hello = alice.Ok("SendMessage", hello_params);
  const std::string hello_id = hello.value("id", "");
  ASSERT_FALSE(hello_id.empty()) << hello;
  EXPECT_GT(hello.value("creationTime", 0.0), 0.0) << hello;
  for (const auto& [key, value] : hello.items()) {
    if (key == "id" || key == "creationTime") continue;
    EXPECT_TRUE(value.is_null() || value == "" || value == 0 || value == false ||
                (value.is_array() && value.empty()))
        << key << ": " << value;
  }
  std::optional<json> hello_at_bob = bob.Message("hello");
  ASSERT_TRUE(hello_at_bob);
  EXPECT_EQ(hello_at_bob->value("id", ""), hello_id);
  EXPECT_EQ(hello_at_bob->value("senderAccountId", ""), alice_id);
  EXPECT_EQ(bob.Ok("GetUnreadCount", in_channel), 1);
  json read = in_channel;
  read["messageId"] = hello_id;
  EXPECT_EQ(bob.Call("SetChannelReadHWM", read).error, "");
  EXPECT_EQ(bob.Ok("GetUnreadCount", in_channel), 0);

  // 7. bob answers with data of the front end's own; alice gets both.
  json re_params = in_channel;
  re_params["text"] = "re";
  re_params["otherData"] = {{"k", "v"}};
  EXPECT_FALSE(bob.Ok("SendMessage", re_params).value("id", "").empty());
  std::optional<json> re_at_alice = alice.Message("re");
  ASSERT_TRUE(re_at_alice);
  // The store keeps the text in its own column and the body's other members beside it.
  EXPECT_EQ(re_at_alice->value("text", ""), "re");
  EXPECT_EQ(json::parse(re_at_alice->value("otherData", "{}")), json({{"k", "v"}}));
  json newest_two = in_channel;
  newest_two["filters"] = {{"type", "limit"}, {"limit", "2"}};
  for (Machine* m : {&alice, &bob}) {
    EXPECT_EQ(Texts(m->Ok("EnumerateMessages", newest_two)),
              (std::vector<std::string>{"re", "hello"}));
  }

  // 8. alice's machine ends; bob writes while she is away.
  FrontEnd::Ended ended = alice.program->Stop();
  ASSERT_TRUE(WIFEXITED(ended.status));
  EXPECT_EQ(WEXITSTATUS(ended.status), 0);
  ASSERT_FALSE(ended.log.empty());
  EXPECT_EQ(ended.log.back(), "debug: Exit");
  json away_params = in_channel;
  away_params["text"] = "while away";
  EXPECT_FALSE(bob.Ok("SendMessage", away_params).value("id", "").empty());

  // 9. alice's machine starts again on its own directories and catches up.
  alice.program->Start();
  EXPECT_EQ(alice.program->Configure("localhost", server().Port(), QUOR_SCHEMA_DIR).error, "");
  EXPECT_EQ(alice.program->Call("EnumerateLocalAccounts", json::object()).result,
            json::array({{{"username", "alice"}, {"serverURI", "localhost"}, {"id", ""}}}));
  EXPECT_EQ(alice.program->Call("NewSession", json::object()).result, json({{"SessionID", 1}}));
  ASSERT_TRUE(alice.program->OpenNotify(alice.session));
  EXPECT_EQ(alice.Ok("StartUp", {{"username", "alice"}, {"serverURI", "localhost"}}), "null");
  EXPECT_TRUE(alice.Message("while away"));
  json all = in_channel;
  all["filters"] = json::object();
  EXPECT_EQ(Texts(alice.Ok("EnumerateMessages", all)),
            (std::vector<std::string>{"while away", "re", "hello"}));
  const json unread = alice.Ok("GetUnreadCount", in_channel);
  const json state = alice.Ok("CurrentState", {{"stage", 1}});
  ASSERT_TRUE(state.contains("orgs") && state["orgs"].is_array()) << state;
  ASSERT_EQ(state["orgs"].size(), 1u) << state;
  const json& team = state["orgs"][0];
  EXPECT_EQ(team.value("name", ""), "Team") << team;
  ASSERT_TRUE(team.contains("channels") && team["channels"].size() == 1u) << team;
  EXPECT_EQ(team["channels"][0].value("name", ""), "general");
  EXPECT_EQ(team["channels"][0]["unreadCount"], unread) << team;

}

}  // namespace
}  // namespace quor
