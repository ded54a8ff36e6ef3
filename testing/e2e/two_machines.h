#pragma once

// TwoMachinesTest: the fixture of the end-to-end tests of two users' machines. alice and
// bob each run a quorappglue process, driven over HTTP and "/notify" only, against one
// loopback messaging server over plain HTTP; alice's organisation and channel hold bob
// too. Tests only.

#include "quorlib/events/categories.h"
#include "quorlib/events/message.h"
#include "quorlib/util/idtext.h"
#include "testing/app/front_end.h"
#include "testing/eventually.h"
#include "testing/loopback/loopback_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quor::testing {

class TwoMachinesTest : public loopback::LoopbackServerTest {
 protected:
  using json = nlohmann::json;

  // How long the server holds a poll that has nothing to deliver.
  static constexpr auto kPollHold = std::chrono::seconds(2);

  loopback::LoopbackOptions ServerOptions() const override {
    loopback::LoopbackOptions o;
    o.tls = false;
    o.poll_hold = kPollHold;
    return o;
  }

  // One user's machine: a program configured for the server, its session 1 and stream.
  struct Machine {
    std::string name;
    std::unique_ptr<FrontEnd> program = std::make_unique<FrontEnd>();
    int64_t session = 1;

    FrontEndReply Call(std::string_view method, json params = json::object()) {
      params["sessionId"] = session;
      return program->Call(method, params);
    }
    json Ok(std::string_view method, json params = json::object()) {
      FrontEndReply r = Call(method, std::move(params));
      EXPECT_EQ(r.error, "") << name << ": " << method;
      return r.result;
    }
    bool Change(const std::string& type, const std::function<bool(const json&)>& match) {
      return program
          ->WaitFrame(session,
                      [&](const json& change) {
                        if (!change.is_object() || change.value("type", "") != type) return false;
                        const json& data = change["data"];
                        if (data.is_array()) return std::any_of(data.begin(), data.end(), match);
                        return match(data);
                      })
          .has_value();
    }
  };

  // Configured, session 1 and its stream; the account created, or (`existing`) started.
  void Begin(Machine& m, bool existing) {
    ASSERT_EQ(m.program->Configure("localhost", server().Port(), QUOR_SCHEMA_DIR).error, "");
    ASSERT_EQ(m.program->NewSession(), 1);
    ASSERT_TRUE(m.program->OpenNotify(m.session));
    if (existing) {
      ASSERT_EQ(m.Ok("StartUp", {{"username", m.name}, {"serverURI", "localhost"}}), "null");
      return;
    }
    ASSERT_EQ(m.Ok("CreateAccount", {{"username", m.name},
                                     {"serverURI", "localhost"},
                                     {"phoneNumber", ""},
                                     {"totpVerifier", ""},
                                     {"deviceName", "laptop"},
                                     {"password", m.name + " pw"},
                                     {"platform", "linux"},
                                     {"osRelease", "6.1"},
                                     {"notifyToken", ""},
                                     {"emailConfirmCode", ""}}),
              "null");
  }

  // alice's and bob's accounts, alice's organisation and channel with bob in both.
  void SetUp() override {
    LoopbackServerTest::SetUp();
    alice_.name = "alice";
    bob_.name = "bob";
    ASSERT_NO_FATAL_FAILURE(Begin(alice_, false));
    ASSERT_NO_FATAL_FAILURE(Begin(bob_, false));
    auto id = util::IDFromUserStr(alice_.Ok("AccountId").get<std::string>());
    ASSERT_TRUE(id);
    alice_account_ = *id;
    const std::string bob_id = bob_.Ok("AccountId");
    org_ = alice_.Ok("NewOrg", {{"name", "Team"}, {"discoverable", false}}).value("id", "");
    ASSERT_FALSE(org_.empty());
    const json channel = alice_.Ok("NewChannel", {{"orgId", org_}, {"name", "general"}});
    ASSERT_TRUE(channel.is_string()) << channel;
    channel_ = channel.get<std::string>();
    // alice learns of bob through his join request.
    ASSERT_EQ(bob_.Ok("NewOrgJoinRequest", {{"orgId", org_}}), "null");
    ASSERT_TRUE(alice_.Change("org-join-request",
                              [&](const json& d) { return d.value("accountId", "") == bob_id; }));
    ASSERT_EQ(alice_.Ok("OrgAddMember",
                        {{"orgId", org_}, {"memberAccountId", bob_id}, {"memberState", "m"}}),
              "null");
    ASSERT_EQ(alice_.Ok("ChannelAddMember", {{"orgId", org_},
                                             {"channelId", channel_},
                                             {"memberAccountId", bob_id},
                                             {"memberState", "m"}}),
              "null");
    ASSERT_TRUE(
        bob_.Change("channel", [&](const json& d) { return d.value("id", "") == channel_; }));
  }

  json InChannel() const { return {{"orgId", org_}, {"channelId", channel_}}; }

  // `text` sent from `m`: the message id, or nullopt when the program died during the call.
  // An error fails the test.
  std::optional<std::string> Send(Machine& m, const std::string& text) {
    json params = InChannel();
    params["text"] = text;
    FrontEndReply r;
    try {
      r = m.Call("SendMessage", params);
    } catch (const std::runtime_error&) {
      return std::nullopt;  // the connection ended with the program
    }
    EXPECT_EQ(r.error, "") << m.name << " sending " << text;
    std::string id = r.result.is_object() ? r.result.value("id", "") : "";
    EXPECT_FALSE(id.empty()) << r.result;
    if (!id.empty()) returned_[id] = text;
    return id;
  }

  // Every regular message the server accepted, by id.
  std::set<std::string> Accepted() {
    std::set<std::string> ids;
    for (const events::Event& e : server().Events()) {
      const auto* m = e.As<events::EventPartMessage>();
      if (m != nullptr && m->Category == events::MessageCategoryRegular) {
        ids.insert(util::UserStrFromID(e.Footer.Hash));
      }
    }
    return ids;
  }

  // The ids of the channel's messages on `m`, newest first.
  std::vector<std::string> Messages(Machine& m) {
    json all = InChannel();
    all["filters"] = json::object();
    std::vector<std::string> ids;
    for (const json& message : m.Ok("EnumerateMessages", all))
      ids.push_back(message.value("id", ""));
    return ids;
  }

  // Both machines hold every message the server accepted (so every one whose send returned
  // an id), each once, in the same order.
  void ExpectEveryAcceptedMessageOnceOnBoth() {
    const std::set<std::string> accepted = Accepted();
    for (const auto& [id, text] : returned_) EXPECT_TRUE(accepted.contains(id)) << text;
    for (Machine* m : {&alice_, &bob_}) {
      SCOPED_TRACE(m->name);
      std::vector<std::string> held;
      EXPECT_TRUE(Eventually([&] {
        held = Messages(*m);
        return std::set<std::string>(held.begin(), held.end()) == accepted;
      })) << ::testing::PrintToString(held);
      EXPECT_EQ(held.size(), accepted.size()) << "a message held twice";
    }
    EXPECT_EQ(Messages(alice_), Messages(bob_));
  }

  Machine alice_, bob_;
  Bytes alice_account_;
  std::string org_, channel_;
  std::map<std::string, std::string> returned_;  // id -> text, of every send that returned one
};

}  // namespace quor::testing
