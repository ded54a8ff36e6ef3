// The direct server requests against the loopback server: the device list, the console link
// and the rendezvous relay, their reply forms and refusals, and a server whose certificate
// is not the pinned one.

#include "quorapp/quorapperr/quorapperr.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/direct.h"
#include "quorlib/util/idtext.h"
#include "testing/http_client_testing.h"
#include "testing/loopback/loopback_fixture.h"
#include "testing/loopback/test_account.h"

#include <gtest/gtest.h>

namespace quor::quorapphttp {
namespace {

using loopback::Fault;

// The pins of this program are set by exchange_test.cpp: "localhost" to Leaf::kLocalhost.

class DirectTest : public loopback::LoopbackServerTest {
 protected:
  // The base fixture comes first because the account is created against server(). A failed ASSERT
  // here leaves SetUp with a fatal failure, and googletest then skips the test body, so the tests
  // use alice_ without checking it.
  void SetUp() override {
    LoopbackServerTest::SetUp();
    UseClient(ClientKind::kNative);
    auto alice = loopback::TestAccount::Create(server(), ClientOptions(), "alice");
    ASSERT_TRUE(alice) << alice.error().Text();
    alice_ = std::move(*alice);
    auto in = alice_->LogIn();
    ASSERT_TRUE(in) << in.error().Text();
  }
  // The account is released while the fixture it was created on is still set up.
  void TearDown() override {
    alice_.reset();
    LoopbackServerTest::TearDown();
  }
  // Returns a copy, so the result outlives the log it is taken from. Call it after a request has
  // been logged: back() on an empty log is undefined.
  const loopback::LoggedRequest Last() { return server().Log().back(); }
  // Names match by exact case and the first match wins. A missing header and an empty one both
  // give "".
  static std::string Header(const loopback::LoggedRequest& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return "";
  }

  loopback::StoreDirs dirs_;
  std::unique_ptr<loopback::TestAccount> alice_;
};

TEST_F(DirectTest, DeviceListFromTheServer) {
  auto devices = GetDevices(alice_->token());
  ASSERT_TRUE(devices) << devices.error().Text();
  // A fatal check, because front() below needs an element.
  ASSERT_EQ(devices->size(), 1u);
  const types::DeviceListPubData& d = devices->front();
  EXPECT_EQ(d.DeviceID, alice_->DeviceHash());
  EXPECT_EQ(d.DeviceName, "laptop");
  EXPECT_EQ(d.DeviceAuthPubKey, alice_->device_key().Pk());
  EXPECT_EQ(d.Platform, "linux");
  EXPECT_EQ(d.OSRelease, "6.1");
  EXPECT_EQ(d.Status, "authorized");
  EXPECT_GT(d.ServerCreationTime, 0u);
  EXPECT_EQ(Last().target, "/quor/api/1.0/devices");
  // The token is raw bytes, so it travels as standard base64.
  EXPECT_EQ(Header(Last(), "Session-Token"), util::Base64Std(alice_->token()));
}

TEST_F(DirectTest, DeviceListReplyForms) {
  types::DeviceListPubData lower;
  // The length is explicit because the literal starts with a NUL, at which a plain C string would
  // end. These three bytes are what "AAEC" in the table decodes to.
  lower.DeviceID = Bytes("\x00\x01\x02", 3);
  lower.DeviceName = "phone";
  lower.ServerCreationTime = 5;
  lower.OSRelease = "17";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<types::DeviceListPubData> want;
    std::string error;  // the beginning of the error text; empty for success
  };
  // An empty array and null both mean an empty list, while an object is an error even though it is
  // valid JSON.
  const Case cases[] = {
      {"an empty array", 200, "[]", {}, ""},
      {"JSON null", 200, "null", {}, ""},
      {"lower-case and unknown members", 200,
       R"([{"deviceid":"AAEC","devicename":"phone","servercreationtime":5,"osrelease":"17",)"
       R"("colour":"red"}])",
       {lower},
       ""},
      {"not JSON", 200, "<html>", {}, "Error unmarshaling response: "},
      {"an object", 200, "{}", {}, "Error unmarshaling response: cannot unmarshal object"},
      {"a refusal", 404, "", {}, "Invalid HTTP status: (404) 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One answer is queued per case, before the request that takes it.
    server().AddFault("GET", "devices", Fault::Answer(c.status, {}, c.body));
    auto devices = GetDevices(alice_->token());
    if (c.error.empty()) {
      ASSERT_TRUE(devices) << devices.error().Text();
      // Whole records are compared, so the unknown "colour" member must leave no trace and members
      // absent from the reply must keep their defaults.
      EXPECT_EQ(*devices, c.want);
    } else {
      ASSERT_FALSE(devices);
      EXPECT_TRUE(devices.error().Text().starts_with(c.error)) << devices.error().Text();
      // The server did answer here, so neither a malformed reply nor a refusal may pass for a
      // network failure.
      EXPECT_FALSE(devices.error().Is(quorapperr::NetworkError));
    }
  }
}

TEST_F(DirectTest, ConsoleLinkOfAnOrganisation) {
  auto org = alice_->OrgEvents("team");
  ASSERT_TRUE(org);
  // The organisation has to exist on the server before its link is asked for.
  ASSERT_TRUE(alice_->Send("new-org", *org));
  const Bytes id = org->front().Footer.Hash;
  const Bytes hint = org->front().Header.Auxiliary.ServerHint;
  auto link = GetOrganizationConsoleURL(alice_->token(), id, hint);
  ASSERT_TRUE(link) << link.error().Text();
  EXPECT_EQ(*link, "https://localhost/console/?org=" + util::UserStrFromID(id));
  EXPECT_EQ(Last().target, "/quor/api/1.0/" + std::string(kConsoleLinkPath));
  // The two values are joined first and encoded once, not encoded one by one.
  EXPECT_EQ(Header(Last(), "Org-Identifier"), util::Base64Std(id + hint));

  server().AddFault("GET", "console-link", Fault::Answer(500));
  link = GetOrganizationConsoleURL(alice_->token(), id, hint);
  ASSERT_FALSE(link);
  // This call puts its own name before the error; the relay calls below return the bare status
  // text.
  EXPECT_EQ(link.error().Text(),
            "GetOrganizationConsoleURL failed: Invalid HTTP status: (500) 500 Internal Server Error");
}

TEST_F(DirectTest, RendezvousRelay) {
  // Each of & = + % and the space has a meaning in form data, so a payload sent unencoded would
  // come back changed.
  const std::string payload = "a&b=c d+e%f";
  auto posted = PostRendezvous("slot-1", payload);
  ASSERT_TRUE(posted) << posted.error().Text();
  EXPECT_EQ(Last().body, "data=" + FormEncode(payload));
  EXPECT_EQ(Header(Last(), "Session-Token"), "");
  auto got = GetRendezvous("slot-1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, payload);

  // A slot nobody has posted to is a success with empty text, not an error.
  got = GetRendezvous("slot-unset");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "");

  server().AddFault("GET", "rendezvous/*", Fault::Answer(404));
  got = GetRendezvous("slot-1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "Invalid HTTP status: (404) 404 Not Found");
  server().AddFault("POST", "rendezvous/*", Fault::Answer(403));
  posted = PostRendezvous("slot-1", payload);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().Text(), "Invalid HTTP status: (403) 403 Forbidden");
}

// A "localhost" server whose leaf comes from another CA: every request is refused by the
// client, before anything is sent.
class DirectWrongCertificateTest : public loopback::LoopbackServerTest {
 protected:
  loopback::LoopbackOptions ServerOptions() const override {
    loopback::LoopbackOptions o;
    o.leaf = loopback::Leaf::kOtherCa;
    return o;
  }
};

TEST_F(DirectWrongCertificateTest, EveryRequestGivesNetworkError) {
  // No account is made in this fixture: its requests would be refused as well. Filler of the right
  // type is enough, since no server reads it.
  const Bytes token(32, 't');
  for (ClientKind kind : {ClientKind::kNative, ClientKind::kPortable}) {
    SCOPED_TRACE(Name(kind));
    UseClient(kind);
    // The calls return different result types, so each is reduced to its error, with nullopt for
    // success.
    std::vector<std::pair<const char*, std::optional<Error>>> outcomes;
    auto err = [](const auto& r) -> std::optional<Error> {
      if (r) return std::nullopt;
      return r.error();
    };
    outcomes.emplace_back("GetDevices", err(GetDevices(token)));
    outcomes.emplace_back("GetOrganizationConsoleURL",
                          err(GetOrganizationConsoleURL(token, Bytes(32, 'o'), Bytes(48, 'h'))));
    outcomes.emplace_back("PostRendezvous", err(PostRendezvous("slot", "x")));
    outcomes.emplace_back("GetRendezvous", err(GetRendezvous("slot")));
    for (const auto& [name, e] : outcomes) {
      ASSERT_TRUE(e) << name;
      EXPECT_TRUE(e->Is(quorapperr::NetworkError)) << name << ": " << e->Text();
    }
  }
  // Checked after both clients have run, so a request let through by either one would show.
  EXPECT_TRUE(server().Log().empty());
}

}  // namespace
}  // namespace quor::quorapphttp
