// The account and device creation methods and the own-account methods in quorappglue
// programs, driven as the front end drives them, against the loopback messaging server
// over plain HTTP. Each program has its own database directory.

#include "testing/app/front_end.h"
#include "testing/eventually.h"
#include "testing/loopback/loopback_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <string>

namespace quor {
namespace {

using testing::FrontEnd;
using testing::FrontEndReply;

constexpr int kNotifierStart = 1;
constexpr int kNotifierStop = 4;

class AccountProcessTest : public loopback::LoopbackServerTest {
 protected:
  loopback::LoopbackOptions ServerOptions() const override {
    loopback::LoopbackOptions o;
    o.tls = false;
    return o;
  }

  // A configured program.
  std::unique_ptr<FrontEnd> Program() {
    auto p = std::make_unique<FrontEnd>();
    FrontEndReply configured = p->Configure("localhost", server().Port(), QUOR_SCHEMA_DIR);
    EXPECT_EQ(configured.error, "");
    return p;
  }

  static nlohmann::json Device(std::string name) {
    return {{"DeviceName", std::move(name)}, {"Platform", "linux"}, {"OSRelease", "6.1"},
            {"NotifyToken", ""}};
  }
  nlohmann::json NewAccount(const std::string& username, const std::string& password) {
    nlohmann::json p = Device("laptop");
    p.update({{"Username", username}, {"ServerURI", "localhost"}, {"PhoneNumber", ""},
              {"TotpVerifier", ""}, {"Password", password}, {"EmailConfirmCode", ""}});
    return p;
  }

  size_t RendezvousRequests() {
    size_t n = 0;
    for (const auto& r : server().Log()) n += r.target.find("/rendezvous/") != std::string::npos;
    return n;
  }
};

// One account made and used in one program: creation, its stream, identity, devices,
// preferences, pause and resume, ping; a second opening on the session keeps the binding.
TEST_F(AccountProcessTest, AccountMadeInOneProgram) {
  auto p = Program();
  const int64_t s = p->NewSession();
  ASSERT_GT(s, 0);

  // Before any account: the methods pass on the object's refusal; identity is empty.
  FrontEndReply early = p->Call(s, "Ping");
  EXPECT_NE(early.error.find("no account is open"), std::string::npos) << early.error;
  early = p->Call(s, "StartD2DRendezvous");
  EXPECT_NE(early.error.find("no account is open"), std::string::npos) << early.error;
  EXPECT_EQ(p->Call(s, "AccountId").result, "");
  EXPECT_EQ(p->Call(s, "Pause").result, "null");

  FrontEndReply made = p->Call(s, "CreateAccount", NewAccount("alice", "correct horse"));
  ASSERT_EQ(made.error, "");
  EXPECT_EQ(made.result, "null");
  EXPECT_EQ(p->NextNotifyEvent(s), kNotifierStart);

  // A second opening fails with the object's error; the account's stream stays bound.
  FrontEndReply again = p->Call(s, "StartUp", {{"Username", "alice"}, {"ServerURI", "localhost"}});
  EXPECT_NE(again.error.find("an account is already open"), std::string::npos) << again.error;

  // Identity and devices agree.
  const FrontEndReply account = p->Call(s, "AccountId");
  const FrontEndReply device = p->Call(s, "DeviceId");
  ASSERT_EQ(account.error, "");
  ASSERT_EQ(device.error, "");
  EXPECT_EQ(account.result.get<std::string>().size(), 52u);
  EXPECT_EQ(device.result.get<std::string>().size(), 52u);
  EXPECT_EQ(p->Call(s, "Identifier").result,
            nlohmann::json({{"username", "alice"}, {"serverURI", "localhost"}, {"id", ""}}));
  FrontEndReply devices = p->Call(s, "GetDevices");
  ASSERT_EQ(devices.error, "");
  ASSERT_EQ(devices.result.size(), 1u) << devices.result;
  const nlohmann::json& d = devices.result[0];
  EXPECT_EQ(d["id"], device.result);
  EXPECT_EQ(d["accountId"], account.result);
  EXPECT_EQ(d["name"], "laptop");
  EXPECT_EQ(d["platform"], "linux");
  // Times are whole milliseconds (replies write numbers through double precision).
  ASSERT_TRUE(d["creationTime"].is_number()) << d.dump();
  const double created = d["creationTime"].get<double>();
  EXPECT_GT(created, 1e12);
  EXPECT_EQ(created, std::floor(created));
  EXPECT_EQ(d["deletionTime"], 0);

  EXPECT_EQ(p->Call(s, "AccountPreferences").result, nlohmann::json::object());
  FrontEndReply ping = p->Call(s, "Ping");
  EXPECT_EQ(ping.error, "");
  EXPECT_EQ(ping.result, "null");

  // Pause twice: "null" both times and one notifier stop; Resume starts it again. The
  // events arrive on the binding the failed StartUp left in place.
  EXPECT_EQ(p->Call(s, "Pause").result, "null");
  EXPECT_EQ(p->Call(s, "Pause").result, "null");
  EXPECT_EQ(p->NextNotifyEvent(s), kNotifierStop);
  EXPECT_EQ(p->Call(s, "Resume").result, "null");
  EXPECT_EQ(p->NextNotifyEvent(s), kNotifierStart);

  // An account not in this program's databases, on a new session: nothing is bound.
  const int64_t other = p->NewSession();
  FrontEndReply unknown = p->Call(other, "StartUp", {{"Username", "nobody"}, {"ServerURI", "localhost"}});
  EXPECT_EQ(unknown.error, "Unknown account: nobody localhost");
  EXPECT_EQ(p->Call(other, "AccountId").result, "");
}

// A second device of the account in another program, with the account password: the right
// one opens it, a wrong one does not; the server then lists two devices.
TEST_F(AccountProcessTest, SecondDeviceWithThePassword) {
  auto first = Program();
  const int64_t s1 = first->NewSession();
  ASSERT_EQ(first->Call(s1, "CreateAccount", NewAccount("carol", "correct horse")).error, "");

  auto second = Program();
  const int64_t wrong = second->NewSession();
  nlohmann::json login = Device("desk");
  login.update({{"Username", "carol"}, {"ServerURI", "localhost"}, {"Password", "wrong horse"}});
  FrontEndReply refused = second->Call(wrong, "CreateDevice", login);
  EXPECT_NE(refused.error, "");

  const int64_t s2 = second->NewSession();
  login["Password"] = "correct horse";
  FrontEndReply made = second->Call(s2, "CreateDevice", login);
  ASSERT_EQ(made.error, "");
  EXPECT_EQ(made.result, "null");
  EXPECT_EQ(second->NextNotifyEvent(s2), kNotifierStart);
  EXPECT_EQ(second->Call(s2, "AccountId").result, first->Call(s1, "AccountId").result);
  EXPECT_NE(second->Call(s2, "DeviceId").result, first->Call(s1, "DeviceId").result);
  FrontEndReply devices = second->Call(s2, "GetDevices");
  ASSERT_EQ(devices.error, "");
  EXPECT_EQ(devices.result.size(), 2u) << devices.result;
}

// Device-to-device provisioning between two programs, and its cancellation.
TEST_F(AccountProcessTest, DeviceToDevice) {
  auto established = Program();
  const int64_t s1 = established->NewSession();
  ASSERT_EQ(established->Call(s1, "CreateAccount", NewAccount("dave", "correct horse")).error, "");

  // With no rendezvous, a cancel answers "null".
  EXPECT_EQ(established->Call(s1, "CancelRendezvous").result, "null");

  FrontEndReply id = established->Call(s1, "StartD2DRendezvous");
  ASSERT_EQ(id.error, "");
  ASSERT_TRUE(id.result.is_string());
  EXPECT_EQ(id.result.get<std::string>().size(), 28u);
  auto provision = std::async(std::launch::async, [&] { return established->Call(s1, "ProvisionNewDevice"); });

  auto fresh = Program();
  const int64_t s2 = fresh->NewSession();
  nlohmann::json d2d = Device("tablet");
  d2d.update({{"RendezvousID", id.result}, {"Password", "ignored"}});
  FrontEndReply created = fresh->Call(s2, "CreateDeviceFromD2D", d2d);
  EXPECT_EQ(created.error, "");
  EXPECT_EQ(created.result, "null");
  FrontEndReply provided = provision.get();
  EXPECT_EQ(provided.error, "");
  EXPECT_EQ(provided.result, "null");

  EXPECT_EQ(fresh->Call(s2, "Identifier").result, established->Call(s1, "Identifier").result);
  EXPECT_EQ(fresh->Call(s2, "AccountId").result, established->Call(s1, "AccountId").result);
  FrontEndReply devices = fresh->Call(s2, "GetDevices");
  ASSERT_EQ(devices.error, "");
  EXPECT_EQ(devices.result.size(), 2u) << devices.result;

  // A waiting ProvisionNewDevice ends with "Cancelled" when another connection cancels.
  const size_t before = RendezvousRequests();
  ASSERT_EQ(established->Call(s1, "StartD2DRendezvous").error, "");
  auto waiting = std::async(std::launch::async, [&] { return established->Call(s1, "ProvisionNewDevice"); });
  EXPECT_TRUE(testing::Eventually([&] { return RendezvousRequests() > before; }));
  EXPECT_EQ(established->Call(s1, "CancelRendezvous").result, "null");
  FrontEndReply cancelled = waiting.get();
  EXPECT_EQ(cancelled.error, "Cancelled");
}

}  // namespace
}  // namespace quor
