// The loopback server's identity and settings actions: what each takes, what a real server
// refuses, and what a client must never send (violations).

#include "quorapp/construct/construct.h"
#include "quorlib/events/account.h"
#include "quorlib/events/container/container.h"
#include "quorlib/util/reader.h"
#include "testing/loopback/loopback_fixture.h"
#include "testing/loopback/test_account.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

namespace quor::loopback {
namespace {

// Gives each test two logged-in accounts: alice sends the requests, and bob stands for a foreign
// account whose devices must be neither changed nor notified by them.
class IdentityActionsTest : public LoopbackServerTest {
 protected:
  void SetUp() override {
    LoopbackServerTest::SetUp();
    for (auto [name, slot] : {std::pair{"alice", &alice_}, {"bob", &bob_}}) {
      auto a = TestAccount::Create(server(), ClientOptions(), name);
      ASSERT_TRUE(a) << a.error().Text();
      *slot = std::move(*a);
      ASSERT_TRUE((*slot)->LogIn());
    }
  }
  void TearDown() override {
    alice_.reset();
    bob_.reset();
    LoopbackServerTest::TearDown();
  }
  // The target may carry a query string after the action name, which is how the lock cases pass
  // their arguments.
  CurlReply Post(TestAccount& a, const std::string& target, std::string_view body = {}) {
    return a.http().Send("POST", "action/account/" + target, a.SessionHeader(), body);
  }
  static std::string Marshal(const container::Container& c) { return c.MarshalToBytes(); }
  // A container of `ev` with the hints of alice's key ring and account.
  container::Container WithOwnHints(const events::Event& ev) {
    container::Container c;
    c.EventBucket = {ev};
    // These are the two hints set-device-name asks for, so a case built on this container gets
    // past the hint check unless it alters them.
    for (const events::Event* e : {&alice_->seeded().KeyRing(), &alice_->seeded().Account()}) {
      c.ServerHints.Add(e->Footer.Hash, e->Header.Auxiliary.ServerHint);
    }
    return c;
  }

  StoreDirs dirs_;
  std::unique_ptr<TestAccount> alice_, bob_;
};

// Each case is meant to reach one particular check, so its request is valid up to that point, and
// the exact message shows which check answered.
TEST_F(IdentityActionsTest, MalformedSettingsAreViolationsAndForeignDevicesRefused) {
  auto authorized = [](BytesView device, Bytes flag) {
    container::Container c;
    c.SetBytes("DeviceHashID", device);
    c.SetBytes("Authorized", flag);
    return c.MarshalToBytes();
  };
  // Random bytes make a key that differs from the one alice's device holds.
  Bytes other_key(32, '\0');
  randombytes_buf(other_key.data(), other_key.size());
  // Apart from the key this is a proper device event signed for alice's account, so the parent and
  // key ring checks pass and the key comparison refuses it.
  auto foreign_key = construct::DeviceEvent(alice_->store(), alice_->AccountHash(), "x", "linux",
                                            "6.1", other_key);
  ASSERT_TRUE(foreign_key);
  // With the device's own key the event gets past the key comparison and on to the hints.
  auto own_key = construct::DeviceEvent(alice_->store(), alice_->AccountHash(), "x", "linux",
                                        "6.1", alice_->device_key().Pk());
  ASSERT_TRUE(own_key);
  container::Container one_hint = WithOwnHints(*own_key);
  // Both hints are removed and only the account's is put back. It is correct in itself, so the
  // refusal comes from the missing key ring hint.
  one_hint.ServerHints = {};
  one_hint.ServerHints.Add(alice_->AccountHash(),
                           alice_->seeded().Account().Header.Auxiliary.ServerHint);
  const events::Event& account = alice_->seeded().Account();
  const auto* part = account.As<events::EventPartAccount>();
  // The parent, name, wrapped secret and key are those of the real account; only the client token
  // differs, with its length kept. CheckCarrier therefore gets past the parent and stops at the
  // token.
  events::Event carrier = construct::AccountEvent(
      alice_->store(), account.Header.ParentHash, "alice", Bytes(part->ClientToken.size(), '\7'),
      part->Auxiliary.EncryptedLevel2SecretKey, part->Auxiliary.AuthPubKey);
  // No hints are added: update-top-level-secrets checks only the hints that are sent, so an empty
  // list passes.
  container::Container carrier_body;
  carrier_body.EventBucket = {carrier};

  struct Case {
    const char* name;
    std::string target, body;
    int status;
    std::string message;  // Error-Message; a violation's begins with "test server: "
  };
  // Lock type -2 is accepted because a leading minus counts as decimal. The change-username case
  // never gets to its container, since the proof in the query is checked before the body is read.
  const Case cases[] = {
      {"lock type not decimal", "set-account-lock?lockType=x&username=alice", "", 400,
       "test server: lockType is not decimal"},
      {"lock of another name", "set-account-lock?lockType=1&username=bob", "", 400,
       "test server: username is not the session account's current name"},
      {"lock with a body", "set-account-lock?lockType=1&username=alice", "x", 400,
       "test server: a body on set-account-lock"},
      {"lock", "set-account-lock?lockType=-2&username=alice", "", 200, ""},
      {"authorized of two bytes", "set-device-authorized",
       authorized(alice_->DeviceHash(), Bytes(2, '\1')), 400,
       "test server: Authorized is not one byte 0 or 1"},
      {"authorized of another account's device", "set-device-authorized",
       authorized(bob_->DeviceHash(), Bytes(1, '\0')), 400, "unknown device"},
      {"device name with another key", "set-device-name", Marshal(WithOwnHints(*foreign_key)),
       400, "test server: the device event carries another key than the session device's"},
      {"device name with one hint", "set-device-name", Marshal(one_hint), 400,
       "test server: hints are not exactly the key ring's and the account's"},
      {"secrets with another client token", "update-top-level-secrets", Marshal(carrier_body),
       400, "test server: the account event carries another client token"},
      {"user name without a proof", "change-username", Marshal(carrier_body), 400,
       "test server: query without authsignature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlReply r = Post(*alice_, c.target, c.body);
    // A request that got no reply has no status worth comparing, so the test stops here.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, c.status);
    // A reply without the header counts as an empty message, which is what the successful case
    // expects.
    EXPECT_EQ(std::string(r.First("Error-Message").value_or("")), c.message);
    (void)server().TakeViolations();
  }
}

// Follows a change from the action to the poll replies: the devices of the account are owed its
// map, while another account's device gets nothing.
TEST_F(IdentityActionsTest, AccountPreferencesReachTheAccountsDevicesOnly) {
  container::Container body;
  // The name b is both set and cleared in one request, which pins the order of the two steps:
  // clearing comes last.
  ASSERT_TRUE(body.SetJSON("SetPreferences", nlohmann::json{{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(body.SetJSON("ClearPreferences", nlohmann::json::array({"b"})));
  CurlReply set = Post(*alice_, "set-account-preferences", body.MarshalToBytes());
  ASSERT_EQ(set.status, 200) << set.body;

  // Yields nothing when the poll reply has no such entry, which keeps that apart from an entry
  // with an empty object.
  auto entry = [](const CurlReply& poll) -> std::optional<std::string> {
    util::BytesReader reader(poll.body);
    auto c = container::Unmarshal(reader, nullptr);
    if (!c) return std::nullopt;
    auto [value, found] = c->GetBytes("AccountPreferences");
    return found ? std::optional<std::string>(value) : std::nullopt;
  };
  CurlReply alice_poll = alice_->Poll();
  ASSERT_EQ(alice_poll.status, 200);
  // The entry holds the map after the change, so b is gone and only a is left.
  EXPECT_EQ(entry(alice_poll), std::optional<std::string>(R"({"a":"1"})"));
  CurlReply bob_poll = bob_->Poll();
  EXPECT_EQ(entry(bob_poll), std::nullopt);
}

}  // namespace
}  // namespace quor::loopback
