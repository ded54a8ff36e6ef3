// The account and device creation methods and the own-account methods in quorappglue
// programs, driven as the front end drives them, against the loopback messaging server
// over plain HTTP. Each program has its own database directory.

#include "testing/app/front_end.h"
#include "testing/eventually.h"
#include "testing/loopback/loopback_fixture.h"
#include "quorlib/util/idtext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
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

  nlohmann::json Login(const std::string& username, const std::string& password) {
    nlohmann::json p = Device("desk");
    p.update({{"Username", username}, {"ServerURI", "localhost"}, {"Password", password}});
    return p;
  }

  // The requests to the server whose target holds `action`.
  std::vector<loopback::LoggedRequest> Requests(std::string_view action) {
    std::vector<loopback::LoggedRequest> out;
    for (auto& r : server().Log())
      if (r.target.find(action) != std::string::npos) out.push_back(r);
    return out;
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

// Profile items and account preferences through the program: an item set is read back,
// preferences start empty and a set answers the null literal.
TEST_F(AccountProcessTest, ProfileAndPreferences) {
  auto p = Program();
  const int64_t s = p->NewSession();
  ASSERT_EQ(p->Call(s, "CreateAccount", NewAccount("frank", "correct horse")).error, "");

  FrontEndReply missing = p->Call(s, "GetProfile", {{"Item", "status"}});
  EXPECT_NE(missing.error.find("not found"), std::string::npos) << missing.error;
  FrontEndReply set = p->Call(s, "SetProfile", {{"Item", "status"}, {"Content", "out to lunch \u00e9"}});
  ASSERT_EQ(set.error, "");
  EXPECT_EQ(set.result, "null");
  FrontEndReply got = p->Call(s, "GetProfile", {{"Item", "status"}});
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.result, "out to lunch \u00e9");
  // A second set wins.
  ASSERT_EQ(p->Call(s, "SetProfile", {{"Item", "status"}, {"Content", "back"}}).error, "");
  EXPECT_EQ(p->Call(s, "GetProfile", {{"Item", "status"}}).result, "back");

  EXPECT_EQ(p->Call(s, "AccountPreferences").result, nlohmann::json::object());
  FrontEndReply prefs = p->Call(s, "SetAccountPreferences",
                                {{"Preferences", {{"mute", "1"}}}, {"ClearPreferences", nullptr}});
  ASSERT_EQ(prefs.error, "");
  EXPECT_TRUE(prefs.result.is_null()) << prefs.result.dump();
  const auto sent = Requests("set-account-preferences");
  ASSERT_EQ(sent.size(), 1u);
  // The server hands the map back with the account's next poll.
  EXPECT_TRUE(testing::Eventually([&] {
    return p->Call(s, "AccountPreferences").result == nlohmann::json({{"mute", "1"}});
  }));
}

// After a password change a new device of the account opens with the new password only.
TEST_F(AccountProcessTest, ChangedPasswordOpensNewDevices) {
  auto first = Program();
  const int64_t s1 = first->NewSession();
  ASSERT_EQ(first->Call(s1, "CreateAccount", NewAccount("erin", "old horse")).error, "");
  FrontEndReply changed = first->Call(s1, "ChangePassword", {{"NewPassword", "new horse"}});
  ASSERT_EQ(changed.error, "");
  EXPECT_EQ(changed.result, "null");

  auto second = Program();
  const int64_t old_try = second->NewSession();
  FrontEndReply refused = second->Call(old_try, "CreateDevice", Login("erin", "old horse"));
  EXPECT_NE(refused.error, "");
  EXPECT_EQ(second->Call(old_try, "AccountId").result, "");

  const int64_t s2 = second->NewSession();
  FrontEndReply made = second->Call(s2, "CreateDevice", Login("erin", "new horse"));
  ASSERT_EQ(made.error, "");
  EXPECT_EQ(made.result, "null");
  EXPECT_EQ(second->NextNotifyEvent(s2), kNotifierStart);
  EXPECT_EQ(second->Call(s2, "AccountId").result, first->Call(s1, "AccountId").result);
}

// The account and device settings, one call after the other on one account with two
// devices (two programs): each answers "null" and leaves its mark on the server or in what
// the program answers afterwards.
TEST_F(AccountProcessTest, SettingsOfTheAccountAndItsDevices) {
  auto p = Program();
  const int64_t s = p->NewSession();
  ASSERT_EQ(p->Call(s, "CreateAccount", NewAccount("gina", "correct horse")).error, "");
  auto other = Program();
  const int64_t s2 = other->NewSession();
  ASSERT_EQ(other->Call(s2, "CreateDevice", Login("gina", "correct horse")).error, "");
  const std::string other_device = other->Call(s2, "DeviceId").result;
  const std::string account = p->Call(s, "AccountId").result;
  ASSERT_EQ(p->Call(s, "SetProfile", {{"Item", "title"}, {"Content", "boss"}}).error, "");

  // The device record of `id` as this program's GetDevices lists it.
  auto device_of = [&](const std::string& id) {
    FrontEndReply list = p->Call(s, "GetDevices");
    EXPECT_EQ(list.error, "");
    for (const auto& d : list.result)
      if (d["id"] == id) return d;
    return nlohmann::json();
  };
  auto own_device = [&] { return device_of(p->Call(s, "DeviceId").result); };

  struct Row {
    std::string method;
    nlohmann::json members;
    nlohmann::json result;  // what the call answers
    std::function<void()> check;  // what it changed
  };
  const std::vector<Row> rows = {
      {"ChangeUsername", {{"Username", "georgina"}, {"Password", "correct horse"}, {"EmailConfirmCode", ""}},
       "null",
       [&] {
         EXPECT_EQ(p->Call(s, "Identifier").result["username"], "georgina");
         EXPECT_EQ(Requests("change-username").size(), 1u);
       }},
      {"SetDeviceName", {{"Name", "workstation"}}, "null",
       [&] { EXPECT_EQ(own_device()["name"], "workstation"); }},
      {"SetDeviceNotifyToken", {{"Token", "push-token-1"}}, "null",
       [&] { EXPECT_EQ(own_device()["notifyToken"], "push-token-1"); }},
      {"SetDeviceAuthorized", {{"DeviceID", other_device}, {"Authorized", false}}, "null",
       [&] {
         const nlohmann::json d = device_of(other_device);
         ASSERT_TRUE(d.is_object());
         EXPECT_GT(d["deauthorizedTime"].get<double>(), 0) << d.dump();
       }},
      {"GetUserProfile", {{"AccountID", account}, {"Item", "title"}}, "boss", [] {}},
      {"SetAccountLock", {{"Username", "georgina"}, {"ServerURI", "localhost"}, {"LockType", 0}}, "null",
       [&] {
         const auto locks = Requests("set-account-lock");
         ASSERT_EQ(locks.size(), 1u);
         EXPECT_EQ(locks[0].status, 200);
         loopback::QueryList query = locks[0].query;  // in any order
         std::ranges::sort(query);
         EXPECT_EQ(query, (loopback::QueryList{{"lockType", "0"}, {"username", "georgina"}}));
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method);
    FrontEndReply reply = p->Call(s, r.method, r.members);
    ASSERT_EQ(reply.error, "");
    EXPECT_EQ(reply.result, r.result);
    r.check();
  }
}

// A directory management account made through the program with a registered key: the
// generated user name and password come back with the organisation, the account opens, and
// its password opens a second device; an unregistered key is refused.
TEST_F(AccountProcessTest, DirectoryManagementAccount) {
  const Bytes key(32, '\x5a');
  const Bytes org("org-of-corp-0001");
  server().RegisterDirectoryKey(key, org, "corp");

  auto p = Program();
  const int64_t unknown = p->NewSession();
  nlohmann::json params = NewAccount("", "");
  params["DMK"] = util::UserStrFromID(Bytes(32, '\x01'));
  FrontEndReply refused = p->Call(unknown, "CreateDMAccount", params);
  EXPECT_NE(refused.error.find("Invalid directory management key"), std::string::npos) << refused.error;
  EXPECT_EQ(p->Call(unknown, "AccountId").result, "");

  const int64_t s = p->NewSession();
  params["DMK"] = util::UserStrFromID(key);
  ASSERT_EQ(params["DMK"].get<std::string>().size(), 52u);
  FrontEndReply made = p->Call(s, "CreateDMAccount", params);
  ASSERT_EQ(made.error, "");
  ASSERT_TRUE(made.result.is_object()) << made.result.dump();
  const std::string name = made.result["username"];
  const std::string password = made.result["password"];
  EXPECT_EQ(name.size(), 13u);
  EXPECT_EQ(name.substr(0, 3), "DMA");
  EXPECT_EQ(password.size(), 32u);
  EXPECT_EQ(made.result["orgId"], util::UserStrFromID(org));
  EXPECT_EQ(p->NextNotifyEvent(s), kNotifierStart);
  EXPECT_EQ(p->Call(s, "Identifier").result["username"], name);
  EXPECT_EQ(p->Call(s, "Ping").result, "null");

  auto second = Program();
  const int64_t s2 = second->NewSession();
  ASSERT_EQ(second->Call(s2, "CreateDevice", Login(name, password)).error, "");
  EXPECT_EQ(second->Call(s2, "AccountId").result, p->Call(s, "AccountId").result);
}

// A device of a directory-managed account: the DMA's program sets the account up; the
// user's program trusts the DMA's key ring and logs in with the directory password; the
// test plays the DMA's front end, answering the bind request it is shown with the
// account's level-2 secret. The device opens and the account's identity is the user's.
TEST_F(AccountProcessTest, DirectoryManagedDevice) {
  const Bytes key(32, '\x6b');
  server().RegisterDirectoryKey(key, Bytes("org-of-corp-0002"), "corp");
  auto dma = Program();
  const int64_t ds = dma->NewSession();
  nlohmann::json params = NewAccount("", "");
  params["DMK"] = util::UserStrFromID(key);
  ASSERT_EQ(dma->Call(ds, "CreateDMAccount", params).error, "");
  FrontEndReply setup = dma->Call(ds, "SetupLDAPAccount",
                                  {{"Username", "user@corp"}, {"ServerURI", "localhost"},
                                   {"PhoneNumber", ""}, {"TotpVerifier", ""}});
  ASSERT_EQ(setup.error, "");
  const std::string level2 = setup.result["level2Secret"];
  const std::string fingerprint = dma->Call(ds, "KeyRingFingerprint").result;

  auto user = Program();
  const int64_t us = user->NewSession();
  FrontEndReply trusted = user->Call(us, "FetchLDAPPublicKey",
                                     {{"Username", "user@corp"}, {"ServerURI", "localhost"},
                                      {"Fingerprint", fingerprint}});
  ASSERT_EQ(trusted.error, "");
  auto created = std::async(std::launch::async, [&] {
    return user->Call(us, "CreateLDAPDevice",
                      {{"Username", "user@corp"}, {"ServerURI", "localhost"}, {"DeviceName", "laptop"},
                       {"LDAPPassword", "directory pw"}, {"Platform", "linux"}, {"OSRelease", "6.1"},
                       {"NotifyToken", ""}});
  });

  // The DMA's front end is shown the bind request and answers it.
  nlohmann::json request;
  for (;;) {
    request = dma->NextNotification(ds);
    if (request.is_object() && request.value("type", "") == "ldap-bind-request") break;
  }
  EXPECT_EQ(request["data"]["username"], "user@corp");
  EXPECT_EQ(request["data"]["password"], "directory pw");
  EXPECT_EQ(request["data"]["level2Secret"], "");
  FrontEndReply answered = dma->Call(ds, "LDAPBindResponse",
                                     {{"Username", "user@corp"}, {"ServerURI", "localhost"},
                                      {"SecureExchangeToken", request["data"]["secureExchangeToken"]},
                                      {"Level2Secret", level2}});
  ASSERT_EQ(answered.error, "");

  FrontEndReply made = created.get();
  ASSERT_EQ(made.error, "");
  EXPECT_EQ(made.result, "null");
  EXPECT_EQ(user->NextNotifyEvent(us), kNotifierStart);
  EXPECT_EQ(user->Call(us, "Identifier").result["username"], "user@corp");
  EXPECT_EQ(user->Call(us, "Ping").result, "null");
  FrontEndReply devices = user->Call(us, "GetDevices");
  ASSERT_EQ(devices.error, "");
  EXPECT_EQ(devices.result.size(), 1u) << devices.result;
}

}  // namespace
}  // namespace quor
