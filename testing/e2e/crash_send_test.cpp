// A sender killed (SIGKILL) in the middle of a burst of messages: two users' machines, each
// a quorappglue process driven over HTTP and "/notify" only, against one loopback
// messaging server. alice's machine dies at a known moment of a send: as the request
// reaches the server (never served), once the server has accepted the message (its reply
// never arrives), and after her store has committed it (the call has returned). Each time
// it starts again on its own directories and must send again in the same channel within
// one long-poll round; at the end every message the server accepted, and so every one
// whose send returned an id, is on both machines exactly once.

#include "quorlib/events/categories.h"
#include "quorlib/events/message.h"
#include "quorlib/quortime/quortime.h"
#include "quorlib/util/idtext.h"
#include "testing/app/front_end.h"
#include "testing/eventually.h"
#include "testing/loopback/loopback_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quor {
namespace {

using nlohmann::json;
using testing::FrontEnd;
using testing::FrontEndReply;

constexpr auto kPollHold = std::chrono::seconds(2);

// SIGKILL to the child `pid`, and back only once it has died (it stays unreaped, for its
// FrontEnd): no line of it runs after this returns.
void KillAndAwait(pid_t pid) {
  ::kill(pid, SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

class CrashedSender : public loopback::LoopbackServerTest {
 protected:
  loopback::LoopbackOptions ServerOptions() const override {
    loopback::LoopbackOptions o;
    o.tls = false;
    o.poll_hold = kPollHold;  // nothing here waits for a hold to run out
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

  // Configured, session 1 and its stream; with `account`, that account started.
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

  // alice's program, dead, started again on its own directories and its account opened.
  void Restart() {
    alice_.program->Kill();
    alice_.program->Start();
    ASSERT_NO_FATAL_FAILURE(Begin(alice_, true));
  }

  // alice, just started again, sends `text`: it must be accepted before any poll of hers
  // has been held for a whole round, however the chain stood when her program died.
  void SendsWithinOnePollRound(const std::string& text, quortime::Time restarted) {
    std::optional<std::string> id = Send(alice_, text);
    ASSERT_TRUE(id && !id->empty()) << text;
    int collisions = 0;
    bool sent = false;
    for (const loopback::LoggedRequest& r : server().Log()) {
      if (r.account != alice_account_ || r.received < restarted) continue;
      if (r.target.find("send-message") != std::string::npos) {
        if (r.status == 409) ++collisions;
        if (r.status == 200) {
          sent = true;
          break;
        }
      }
      if (r.target.find("poll-notification") != std::string::npos && r.status == 200) {
        EXPECT_LT(r.answered - r.received, kPollHold)
            << "a whole poll round passed before " << text << " was accepted, after " << collisions
            << " collisions";
      }
    }
    EXPECT_TRUE(sent) << text;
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

  Machine alice_, bob_;
  Bytes alice_account_;
  std::string org_, channel_;
  std::map<std::string, std::string> returned_;  // id -> text, of every send that returned one
};

TEST_F(CrashedSender, KilledAtEachMomentOfASendSendsAgainAndNothingIsLostOrDoubled) {
  enum class Moment {
    kNone,
    kAsTheRequestArrives,
    kOnceAccepted,
    kOnceAcceptedPeerWrites,
    kOnceCommitted
  };
  const std::pair<std::string, Moment> burst[] = {
      {"one", Moment::kNone},
      {"two", Moment::kAsTheRequestArrives},
      {"three", Moment::kNone},
      {"four", Moment::kOnceAccepted},
      {"five", Moment::kNone},
      {"six", Moment::kOnceAcceptedPeerWrites},
      {"seven", Moment::kOnceCommitted},
      {"eight", Moment::kNone},
  };
  const auto kill_alice = [&] { KillAndAwait(alice_.program->Process().Pid()); };
  for (const auto& [text, moment] : burst) {
    SCOPED_TRACE(text);
    switch (moment) {
      case Moment::kNone:
        ASSERT_TRUE(Send(alice_, text).has_value());
        continue;
      case Moment::kAsTheRequestArrives:
        server().AddFault("POST", "action/account/send-message", loopback::Fault::Lose(kill_alice));
        ASSERT_FALSE(Send(alice_, text).has_value()) << "alice's program outlived the send";
        break;
      case Moment::kOnceAccepted:
      case Moment::kOnceAcceptedPeerWrites:
        server().AddFault("POST", "action/account/send-message",
                          loopback::Fault::CallAfter(kill_alice));
        ASSERT_FALSE(Send(alice_, text).has_value()) << "alice's program outlived the send";
        break;
      case Moment::kOnceCommitted:
        ASSERT_TRUE(Send(alice_, text).has_value());
        kill_alice();
        break;
    }
    if (moment == Moment::kOnceAcceptedPeerWrites) {
      ASSERT_TRUE(Send(bob_, "bob while alice is away").has_value());
    }
    const quortime::Time restarted = quortime::now();
    ASSERT_NO_FATAL_FAILURE(Restart());
    ASSERT_NO_FATAL_FAILURE(SendsWithinOnePollRound(text + " again", restarted));
  }

  // Both machines hold what the server accepted, each message once and in the same order.
  const std::set<std::string> accepted = Accepted();
  for (const auto& [id, text] : returned_) EXPECT_TRUE(accepted.contains(id)) << text;
  for (Machine* m : {&alice_, &bob_}) {
    SCOPED_TRACE(m->name);
    std::vector<std::string> held;
    EXPECT_TRUE(testing::Eventually([&] {
      held = Messages(*m);
      return std::set<std::string>(held.begin(), held.end()) == accepted;
    })) << ::testing::PrintToString(held);
    EXPECT_EQ(held.size(), accepted.size()) << "a message held twice";
  }
  EXPECT_EQ(Messages(alice_), Messages(bob_));
}

}  // namespace
}  // namespace quor
