// TLS, sessions, device authentication and the checks every request gets, through a bare
// libcurl client.

#include "quorapp/construct/construct.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/idtext.h"
#include "testing/loopback/loopback_fixture.h"
#include "testing/loopback/test_account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace quor::loopback {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Needed to start a session and to authenticate a device; leaving it out there is a violation.
const HeaderList kBuild = {{"Build-Identifier", std::string(kBuildIdentifier)}};

// Client and server agree on TLS or plain HTTP in every case, so the outcome turns on the
// certificate alone.
TEST(LoopbackTlsTest, ClientsTrustingTheTestCaReachOnlyItsLocalhostLeaves) {
  struct Case {
    const char* name;
    bool tls;
    Leaf leaf;
    bool reaches;
  };
  // The second serial is accepted because trust rests on the CA and the name, not on one
  // particular certificate.
  const Case cases[] = {
      {"test CA leaf", true, Leaf::kLocalhost, true},
      {"same leaf, other serial", true, Leaf::kLocalhostSecondSerial, true},
      {"leaf of another CA", true, Leaf::kOtherCa, false},
      {"leaf for another name", true, Leaf::kOtherName, false},
      {"expired leaf", true, Leaf::kExpired, false},
      {"plain HTTP", false, Leaf::kLocalhost, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackOptions options;
    options.tls = c.tls;
    options.leaf = c.leaf;
    LoopbackServer server(options);
    auto port = server.Start();
    ASSERT_TRUE(port) << port.error().Text();
    CurlOptions client_options;
    client_options.port = *port;
    client_options.tls = c.tls;
    CurlClient client(client_options);
    CurlReply reply = client.Send("GET", "action/start-new-session", kBuild);
    EXPECT_EQ(reply.ok, c.reaches) << reply.error;
    if (c.reaches) {
      EXPECT_EQ(reply.status, 200);
      // The body is the raw token, SessionTable::kTokenSize bytes long. In base64 it would be 44.
      EXPECT_EQ(reply.body.size(), 32u);
      auto log = server.Log();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].tls, c.tls);
    } else {
      EXPECT_TRUE(server.Log().empty()) << "no request may pass a refused handshake";
    }
    server.Stop();
    EXPECT_TRUE(server.Violations().empty());
  }
}

// The leaf refused in the test above is accepted once its own CA is pinned, which shows that the
// refusal was about trust and not about a broken leaf.
TEST(LoopbackTlsTest, TheOtherCaIsTrustedWhenPinned) {
  LoopbackOptions options;
  options.leaf = Leaf::kOtherCa;
  LoopbackServer server(options);
  auto port = server.Start();
  ASSERT_TRUE(port);
  CurlOptions trusting;
  trusting.port = *port;
  trusting.ca_pem = TestPki::Get().OtherCaPem();
  CurlClient client(trusting);
  EXPECT_EQ(client.Send("GET", "action/start-new-session", kBuild).status, 200);
}

// Tokens are passed around raw, as the server hands them out. WithToken encodes them for a header,
// while end-session takes them unchanged as its body.
class SessionTest : public LoopbackServerTest {
 protected:
  // A fresh session's raw token.
  Bytes StartSession(CurlClient& client) {
    CurlReply r = client.Send("GET", "action/start-new-session", kBuild);
    EXPECT_EQ(r.status, 200);
    return r.body;
  }
  // The token goes in front and the other headers keep their order. The list is taken by value, so
  // the caller's own copy stays as it was.
  static HeaderList WithToken(BytesView token, HeaderList more = {}) {
    more.insert(more.begin(), {"Session-Token", util::Base64Std(token)});
    return more;
  }
  // Expects one violation mentioning `what`, answered 400 "test server: ...".
  void ExpectViolation(const CurlReply& r, const std::string& what) {
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(std::string(r.First("Error-Message").value_or("")), StartsWith("test server: "));
    // Taking the violations also clears them, which lets a test call this helper again and still
    // count exactly one.
    auto v = server().TakeViolations();
    ASSERT_EQ(v.size(), 1u) << ::testing::PrintToString(v);
    EXPECT_THAT(v[0], HasSubstr(what));
  }
};

TEST_F(SessionTest, AnEndedOrUnknownSessionIsInvalid) {
  CurlClient client(ClientOptions());
  Bytes token = StartSession(client);
  EXPECT_EQ(client.Send("GET", "action/ping", WithToken(token)).status, 200);
  EXPECT_NE(StartSession(client), token) << "every session gets a fresh token";

  EXPECT_EQ(client.Send("POST", "action/end-session", {}, token).status, 200);
  // All three requests are sent while this list is built, before the first check runs. The unknown
  // token has the proper 32 bytes, so it fails by lookup and not by its form.
  for (const auto& [what, reply] :
       {std::pair{"ended token", client.Send("GET", "action/ping", WithToken(token))},
        {"end again", client.Send("POST", "action/end-session", {}, token)},
        {"unknown token", client.Send("GET", "action/ping", WithToken(Bytes(32, 'x')))}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, "invalid session");
  }
}

// Token two must outlive the invalidation of token one and fall only with the call that ends all
// sessions.
TEST_F(SessionTest, InvalidatedTokensGetInvalidSession) {
  CurlClient client(ClientOptions());
  Bytes one = StartSession(client), two = StartSession(client);
  server().InvalidateSession(one);
  EXPECT_EQ(client.Send("GET", "action/ping", WithToken(one)).body, "invalid session");
  EXPECT_EQ(client.Send("GET", "action/ping", WithToken(two)).status, 200);
  server().InvalidateAllSessions();
  EXPECT_EQ(client.Send("GET", "action/ping", WithToken(two)).body, "invalid session");
}

// Each case breaks one rule. The session stays live throughout, since a violation doesn't end it,
// so no case can fail merely because its token is stale.
TEST_F(SessionTest, RequestsBreakingTheClientRulesAreViolations) {
  CurlClient client(ClientOptions());
  const Bytes token = StartSession(client);
  const std::string b64 = util::Base64Std(token);
  struct Case {
    const char* method;
    std::string path;
    HeaderList headers;
    std::string body;
    const char* violation;
  };
  // The token's 32 bytes make 44 base64 characters with one "=", and cutting the last leaves 43
  // without padding. Bytes of 0xfb hold the six-bit values 62 and 63, the two on which the
  // standard and URL-safe alphabets differ. Accept, Expect and Content-Type are headers libcurl
  // can add on its own, so a client has to suppress them. For the star in a query, both the raw
  // character and the lower-case escape are refused.
  const Case cases[] = {
      {"GET", "action/start-new-session", {}, "", "Build-Identifier missing"},
      {"GET",
       "action/start-new-session",
       {{"Build-Identifier", "42::1.4.0::300::debug"}},
       "",
       "is not 42::1.4.0::300::release"},
      {"GET",
       "action/start-new-session",
       {kBuild[0], {"Session-Token", b64}},
       "",
       "Session-Token sent on action/start-new-session"},
      {"POST",
       "action/end-session",
       {{"Session-Token", b64}},
       token,
       "Session-Token sent on action/end-session"},
      {"GET", "action/ping", {}, "", "Session-Token missing"},
      {"GET", "action/ping", {{"Session-Token", ""}}, "", "Session-Token empty"},
      {"GET",
       "action/ping",
       {{"Session-Token", b64.substr(0, b64.size() - 1)}},
       "",
       "Session-Token is not standard base64"},
      {"GET",
       "action/ping",
       {{"Session-Token", util::Str64FromID(Bytes(32, '\xfb'))}},
       "",
       "Session-Token is not standard base64"},
      {"GET",
       "action/ping",
       {{"Session-Token", b64}, {"Session-Token", b64}},
       "",
       "Session-Token sent more than once"},
      {"GET",
       "action/ping",
       {{"Session-Token", b64}, {"Accept", "*/*"}},
       "",
       "Accept sent on an action"},
      {"GET",
       "action/ping",
       {{"Session-Token", b64}, {"Expect", "100-continue"}},
       "",
       "Expect sent on an action"},
      {"POST",
       "action/end-session",
       {{"Content-Type", "application/octet-stream"}},
       token,
       "Content-Type sent on an action"},
      {"GET", "action/ping", {{"Session-Token", b64}}, "x", "a body on GET action/ping"},
      {"GET",
       "action/ping?b=1&a=2",
       {{"Session-Token", b64}},
       "",
       "query names not in ascending order"},
      {"GET", "action/ping?a=%2a", {{"Session-Token", b64}}, "", "not form-encoded"},
      {"GET", "action/ping?a=x*y", {{"Session-Token", b64}}, "", "not form-encoded"},
      {"GET", "action/ping?a", {{"Session-Token", b64}}, "", "without \"=\""},
      {"GET", "devices", {{"Session-Token", b64}}, "", "no device has authenticated"},
      {"GET", "rendezvous/slot1", {{"Session-Token", b64}}, "", "Session-Token sent on"},
      {"POST", "rendezvous/slot1", {}, "data=x", "without Content-Type"},
      {"POST",
       "rendezvous/slot1",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "payload=x",
       "does not begin with data="},
      {"POST",
       "rendezvous/slot1",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "data=a b",
       "payload is not form-encoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + ": " + c.violation);
    // A failed ASSERT inside the helper leaves only the helper, so the remaining cases still run.
    ExpectViolation(client.Send(c.method, c.path, c.headers, c.body), c.violation);
  }
}

// A known path with the wrong method gives 405, an unknown one 404, whether it lies under the API
// or outside it. None of these replies is expected to be a recorded violation.
TEST_F(SessionTest, UnknownPathsAndMethodsAreNoViolations) {
  CurlClient client(ClientOptions());
  EXPECT_EQ(client.Send("GET", "action/no-such-action").status, 404);
  EXPECT_EQ(client.Send("POST", "action/start-new-session", kBuild).status, 405);
  EXPECT_EQ(client.SendTarget("GET", "/elsewhere").status, 404);
}

// An unset slot reads as 200 with an empty body, not as 404. The payload holds "&", "=", a space,
// "+" and "%", which would change or split the form value if sent unescaped. Reading gives the
// decoded text, and slot-b stays empty because slots don't share content.
TEST_F(SessionTest, RendezvousSlotsCarryFormEncodedText) {
  CurlClient client(ClientOptions());
  const HeaderList form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  CurlReply unset = client.Send("GET", "rendezvous/slot-a");
  EXPECT_EQ(unset.status, 200);
  EXPECT_EQ(unset.body, "");
  const std::string payload = "a&b=c d+e%";
  ASSERT_EQ(client.Send("POST", "rendezvous/slot-a", form, "data=" + FormEncode(payload)).status,
            200);
  EXPECT_EQ(client.Send("GET", "rendezvous/slot-a").body, payload);
  EXPECT_EQ(client.Send("GET", "rendezvous/slot-b").body, "");
}

// Device authentication against one seeded account.
class DeviceAuthTest : public SessionTest {
 protected:
  // The base class goes first because Create seeds the account on the running server. If an ASSERT
  // fails here, the test body is skipped but TearDown still runs, with alice_ null.
  void SetUp() override {
    SessionTest::SetUp();
    auto a = TestAccount::Create(server(), ClientOptions(), "alice");
    ASSERT_TRUE(a) << a.error().Text();
    alice_ = std::move(*a);
  }
  // Alice's client and store are released while the server she talks to is still there.
  void TearDown() override {
    alice_.reset();
    SessionTest::TearDown();
  }
  // authenticate-device of `proof` on the session `token`, with alice's headers.
  CurlReply Authenticate(BytesView token, const authdevsig::AuthenticateDeviceData& proof,
                         HeaderList headers) {
    // The JSON may hold only the six keys the server accepts. The account and device hashes travel
    // in the headers instead.
    auto json = authdevsig::MarshalJSON(proof);
    EXPECT_TRUE(json);
    return alice_->http().Send("POST", "action/account/authenticate-device",
                               WithToken(token, std::move(headers)), *json);
  }
  CurlReply Authenticate(BytesView token, const authdevsig::AuthenticateDeviceData& proof) {
    return Authenticate(token, proof, alice_->AuthHeaders());
  }

  StoreDirs dirs_;
  std::unique_ptr<TestAccount> alice_;
};

// Signs under a context other than the device authentication's.
class AccountContextSigner final : public types::Signer {
 public:
  // Keeps a reference only, so the key must outlive the signer.
  explicit AccountContextSigner(const signkeypair::SignKeyPair& key) : key_(key) {}
  // The caller's context is dropped. Key and message stay right, so a refusal can only come from
  // the context.
  Result<Bytes> Sign(BytesView message, std::string_view) const override {
    return key_.Sign(message, types::AccountAuthenticationContext);
  }

 private:
  const signkeypair::SignKeyPair& key_;
};

// The same request on the same token is a violation before the proof and succeeds after it, so the
// proof alone made the difference. The log entry of the later request also names account and
// device, which shows that the binding lasts beyond the authenticating request.
TEST_F(DeviceAuthTest, AProofMadeByAuthdevsigBindsTheSessionToTheDevice) {
  CurlClient& client = alice_->http();
  Bytes token = StartSession(client);
  ExpectViolation(client.Send("GET", "devices", WithToken(token)), "no device has authenticated");
  ASSERT_EQ(Authenticate(token, alice_->Proof(token)).status, 200);

  CurlReply devices = client.Send("GET", "devices", WithToken(token));
  ASSERT_EQ(devices.status, 200);
  auto list = nlohmann::json::parse(devices.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["DeviceID"], util::Base64Std(alice_->DeviceHash()));
  EXPECT_EQ(list[0]["DeviceAuthPubKey"], util::Base64Std(alice_->device_key().Pk()));
  EXPECT_EQ(list[0]["DeviceName"], "laptop");
  auto log = server().Log();
  EXPECT_EQ(log.back().account, alice_->AccountHash());
  EXPECT_EQ(log.back().device, alice_->DeviceHash());
}

// The server checks hints, name and key before the signature. Each case spoils one thing and signs
// again where the signature would otherwise be stale, so the expected refusal is the only thing
// wrong with the proof.
TEST_F(DeviceAuthTest, BadProofsAreRefused) {
  auto other_key = signkeypair::New();
  ASSERT_TRUE(other_key);
  struct Case {
    const char* name;
    // Spoils the proof made for `token` (re-signing where the case needs it).
    std::function<void(authdevsig::AuthenticateDeviceData&, BytesView token, HeaderList&)> spoil;
    const char* refusal;
  };
  // Signs the fields as they stand, so a case must change them before calling this.
  auto resign = [this](authdevsig::AuthenticateDeviceData& d, BytesView token,
                       const types::Signer& signer) {
    d.AuthSignature = *authdevsig::Sign(signer, token, types::ServiceDomain, d);
  };
  // The hint cases alter only the proof's copy and leave the header right. The case with another
  // key is signed by that key and is consistent in itself; it fails because the server compares
  // the key with the device's record.
  const Case cases[] = {
      {"signature with a flipped byte",
       [](auto& d, BytesView, HeaderList&) { d.AuthSignature.back() ^= 1; }, "bad signature"},
      {"signature under the account context",
       [&](auto& d, BytesView token, HeaderList&) {
         resign(d, token, AccountContextSigner(alice_->device_key()));
       },
       "bad signature"},
      {"signature over another session's token",
       [&](auto& d, BytesView, HeaderList&) { resign(d, Bytes(32, 'o'), alice_->device_key()); },
       "bad signature"},
      {"account hint not the server's",
       [&](auto& d, BytesView token, HeaderList&) {
         d.AccountServerHint.back() ^= 1;
         resign(d, token, alice_->device_key());
       },
       "wrong account hint"},
      {"device hint not the server's",
       [&](auto& d, BytesView token, HeaderList&) {
         d.DeviceServerHint.front() ^= 1;
         resign(d, token, alice_->device_key());
       },
       "wrong device hint"},
      {"another device key",
       [&](auto& d, BytesView token, HeaderList&) {
         d.AuthPubKey = Bytes(other_key->Pk());
         resign(d, token, *other_key);
       },
       "wrong device key"},
      {"a device of no account",
       [&](auto&, BytesView, HeaderList& h) {
         // Entry 1 of AuthHeaders is Device-Identifier. The replacement has a valid form, a
         // 32-byte hash followed by a hint, and so reaches the lookup instead of being a
         // violation.
         h[1].second = util::Base64Std(Bytes(32, 'd') + "hint");
       },
       "unknown device"},
      {"another user name",
       [&](auto& d, BytesView token, HeaderList&) {
         d.Username = "mallory";
         resign(d, token, alice_->device_key());
       },
       "wrong user name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session and proof for each case keep one case's damage out of the next.
    Bytes token = StartSession(alice_->http());
    auto proof = alice_->Proof(token);
    HeaderList headers = alice_->AuthHeaders();
    c.spoil(proof, token, headers);
    CurlReply r = Authenticate(token, proof, headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(std::string(r.First("Error-Message").value_or("")),
              std::string("authentication failed: ") + c.refusal);
    // A refused proof must leave the session unbound. This also takes the violation it causes, so
    // the next case starts with none.
    ExpectViolation(alice_->http().Send("GET", "devices", WithToken(token)),
                    "no device has authenticated");
  }
}

// The second proof has its own session and a signature made over the repeated token, so nothing
// but the reuse is wrong with it. The record of used tokens belongs to the device, which is why a
// new session doesn't help.
TEST_F(DeviceAuthTest, AnAuthTokenIsUsedOnce) {
  Bytes first = StartSession(alice_->http());
  auto proof = alice_->Proof(first);
  ASSERT_EQ(Authenticate(first, proof).status, 200);
  Bytes second = StartSession(alice_->http());
  auto again = alice_->Proof(second);
  again.AuthToken = proof.AuthToken;
  again.AuthSignature =
      *authdevsig::Sign(alice_->device_key(), second, types::ServiceDomain, again);
  CurlReply r = Authenticate(second, again);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(std::string(r.First("Error-Message").value_or("")),
            "authentication failed: authentication token used before");
}

TEST_F(DeviceAuthTest, TheUserNameIsOneOfTheAccounts) {
  // Send uses the token of alice's own session, so she has to be logged in first. The sessions in
  // the loop below are separate ones.
  ASSERT_TRUE(alice_->LogIn());
  // The name changes only with change-username: a "username" profile item is refused.
  auto profile = construct::ProfileEvent(alice_->store(), "username", "alice.new");
  ASSERT_TRUE(profile);
  events::EventBucket one{*profile};
  auto sent = alice_->Send("set-profile", one);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "400: username is changed with change-username");

  // The refused profile item must have changed nothing: the old name still authenticates and the
  // new one is unknown.
  for (const auto& [name, status] : {std::pair{"alice", 200}, {"alice.new", 401}}) {
    SCOPED_TRACE(name);
    Bytes token = StartSession(alice_->http());
    auto proof = alice_->Proof(token);
    proof.Username = name;
    proof.AuthSignature =
        *authdevsig::Sign(alice_->device_key(), token, types::ServiceDomain, proof);
    EXPECT_EQ(Authenticate(token, proof).status, status);
  }
}

// One session and one proof serve all cases. They stay usable because a violation is answered
// before the token is spent or the session bound.
TEST_F(DeviceAuthTest, MalformedHeadersAndJsonAreViolations) {
  Bytes token = StartSession(alice_->http());
  auto json = nlohmann::json::parse(*authdevsig::MarshalJSON(alice_->Proof(token)));
  auto send = [&](const nlohmann::json& body, HeaderList headers) {
    return alice_->http().Send("POST", "action/account/authenticate-device",
                               WithToken(token, std::move(headers)), body.dump());
  };
  HeaderList no_build = alice_->AuthHeaders();
  // Build-Identifier is the last entry of AuthHeaders and Account-Identifier the first; this test
  // relies on that order.
  no_build.pop_back();
  ExpectViolation(send(json, no_build), "Build-Identifier missing");
  HeaderList bad_id = alice_->AuthHeaders();
  bad_id[0].second = "not base64!";
  ExpectViolation(send(json, bad_id), "Account-Identifier is not a hash id and hint");

  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> spoil;
    const char* violation;
  };
  // A 32-byte token encodes to 44 characters ending in one "=", so cutting there leaves 43. The
  // 31-byte token is proper base64, also of 44 characters, and so passes the decoding and fails on
  // its size alone.
  const Case cases[] = {
      {"a seventh key", [](auto& j) { j["device_name"] = "x"; }, "unexpected key device_name"},
      {"a key missing", [](auto& j) { j.erase("username"); }, "not all there"},
      {"a number", [](auto& j) { j["username"] = 7; }, "username is not a string"},
      {"base64 without padding",
       [](auto& j) {
         std::string s = j["auth_token"];
         j["auth_token"] = s.substr(0, s.find('='));
       },
       "auth_token is not standard base64"},
      {"a short auth token", [](auto& j) { j["auth_token"] = util::Base64Std(Bytes(31, 'a')); },
       "auth_token is not 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils a fresh copy, so that faults don't add up.
    nlohmann::json spoiled = json;
    c.spoil(spoiled);
    ExpectViolation(send(spoiled, alice_->AuthHeaders()), c.violation);
  }
  // An array that is never closed can't be parsed at all, so it is reported before any key is
  // looked at.
  ExpectViolation(alice_->http().Send("POST", "action/account/authenticate-device",
                                      WithToken(token, alice_->AuthHeaders()), "[1"),
                  "body is not a JSON object");
}

}  // namespace
}  // namespace quor::loopback
