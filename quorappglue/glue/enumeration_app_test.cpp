// The list methods, "CurrentState", the verification hash and the peer lookups through the
// endpoint on the real application object, its account opened against the loopback server.

#include "quorappglue/glue/dispatch_runners.h"
#include "quorappglue/glue/rpc_endpoint.h"
#include "quorappglue/glue/session_registry.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"
#include "testing/app/app_fixture.h"
#include "testing/log_capture.h"
#include "testing/app/endpoint_values.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <set>

namespace quor::apptesting {
namespace {

using glue::testfixture::kToken;

// Drives the list and peer methods as a front end would: Call builds an HTTP request, the endpoint
// finds the method in the table, and the registry supplies the session whose application object
// answers. That object is alice's, opened by the base fixture, and the tests also use it directly
// to create the data they then list. Bob exists as a second account in her store, so that there is
// a peer to list and look up.
class EnumerationAppTest : public AppTest {
 protected:
  // The order matters: the base fixture and Open() provide app_, which the registry hands out when
  // the session is made. A failed ASSERT returns from SetUp, and GoogleTest then skips the test
  // body.
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(Open());
    auto bob = MakeLocalAccount(server(), secrets_, "bob");
    ASSERT_TRUE(bob) << bob.error().Text();
    bob_ = std::move(*bob);
    auto backend = app_->backendFor("test");
    ASSERT_TRUE(backend);
    // Puts bob's account and key ring straight into the local store, so the tests can find him
    // without a lookup through the endpoint first.
    auto stored = (*backend)->StoreEventBucket({bob_.seeded.Account(), bob_.seeded.KeyRing()});
    ASSERT_TRUE(stored) << stored.error().Text();
    ASSERT_TRUE(registry_.Config("{}"));
    ASSERT_TRUE(registry_.NewSession());  // session 1: alice's opened object
  }

  // An empty error means success; result is then the method's answer.
  struct Reply {
    std::string error;
    nlohmann::json result;
  };
  // Wraps the arguments in a one-element array: {"SessionID": 1} travels as "params":
  // [{"SessionID": 1}]. The inner braces around params make that array.
  Reply Call(std::string_view method, const nlohmann::json& params) {
    glue::HttpRequest r;
    r.method = "POST";
    r.target = "/rpc";
    r.body = nlohmann::json{{"token", kToken}, {"method", method}, {"params", {params}}}.dump();
    // No HTTP parser runs here, so the length has to be set by hand, after the body is complete.
    r.content_length = r.body.size();
    r.headers = {{"Content-Type", "application/json"}};
    auto body = nlohmann::json::parse(endpoint_.Handle(r).body);
    // The get throws on anything but a string, so a reply whose error were null would fail the
    // test rather than pass for success.
    return {body["error"].get<std::string>(), body["result"]};
  }

  LocalAccount bob_;
  // The factory reads app_ when it is called, not when the registry is built; at construction
  // SetUp has not run yet and app_ is not opened.
  glue::SessionRegistry registry_{
      [this]() -> Result<std::shared_ptr<quorapp::QuorApp>> { return app_; },
      [](std::string_view) {}};
  glue::MethodTable table_ = glue::dispatchRunners();
  // Built from the table and the registry, so it must be declared after both: members are
  // initialised in the order of declaration.
  glue::RpcEndpoint endpoint_{table_, kToken, registry_};
  quor::testing::LogCapture log_;
};

// Creates one organisation with bob as a member and one channel in it, then checks each list
// against those known rows.
TEST_F(EnumerationAppTest, ListsWhatTheStoreHolds) {
  auto org = app_->NewOrg("acme", {{bob_.seeded.KeyRing().Footer.Hash, 'm'}});
  ASSERT_TRUE(org) << org.error().Text();
  auto channel = app_->NewChannel(*org, {}, "general", {}, false);
  ASSERT_TRUE(channel) << channel.error().Text();
  const std::string org_text = util::UserStrFromID(*org);

  Reply r = Call("EnumerateOrgs", {{"SessionID", 1}});
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.result.size(), 1u) << r.result;
  EXPECT_EQ(r.result[0]["id"], org_text);
  EXPECT_EQ(r.result[0]["name"], "acme");
  // A plain list of organisations carries no channels; only CurrentState fills them in.
  EXPECT_TRUE(r.result[0]["channels"].is_null());

  // The store's member history holds the two member events, newest first, each with its
  // account.
  r = Call("EnumerateOrgMemberHistory", {{"SessionID", 1}, {"OrgID", org_text}});
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.result.size(), 2u) << r.result;
  EXPECT_EQ(r.result[0]["accountId"], util::UserStrFromID(bob_.seeded.Account().Footer.Hash));

  // Every account the store holds, the own among them.
  r = Call("EnumeratePeerAccounts", {{"SessionID", 1}});
  ASSERT_EQ(r.error, "");
  std::set<std::string> names;
  // Collected into a set because the order of the accounts is not part of what is checked.
  for (const auto& account : r.result) names.insert(account["username"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"alice", "bob"}));

  // Channels: the channel row with its name record.
  r = Call("EnumerateChannels", {{"SessionID", 1}, {"OrgID", org_text}});
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.result.size(), 1u) << r.result;
  EXPECT_EQ(r.result[0]["id"], util::UserStrFromID(*channel));
  EXPECT_EQ(r.result[0]["name"], "general");

  // An unknown organisation: nothing, not null.
  r = Call("EnumerateChannels", {{"SessionID", 1}, {"OrgID", "not base32!"}});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.result, nlohmann::json::array());

  // Join requests: none.
  r = Call("EnumerateOrgJoinRequests", {{"SessionID", 1}, {"OrgID", org_text}});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.result, nlohmann::json::array());

  // No messages yet.
  r = Call("EnumerateMessages",
           {{"SessionID", 1}, {"OrgID", org_text}, {"ChannelID", util::UserStrFromID(*channel)}});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.result, nlohmann::json::array());

  // Stage is left out, and the call must still answer.
  r = Call("CurrentState", {{"SessionID", 1}});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.result["orgs"].size(), 1u) << r.result;
}

// The verification hash is the first 20 bytes of SHA-256 over user name, server and key
// ring id, each ended by a zero byte but the last; computed here with OpenSSL from the
// object's own "Identifier" and "KeyRingFingerprint" answers.
TEST_F(EnumerationAppTest, VerificationHashMatchesOpenSSL) {
  // The expected hash is built from what the object reports about itself, so the test needs no
  // fixed server address or key.
  Reply id = Call("Identifier", {{"SessionID", 1}});
  ASSERT_EQ(id.error, "");
  Reply fingerprint = Call("KeyRingFingerprint", {{"SessionID", 1}});
  ASSERT_EQ(fingerprint.error, "");
  ASSERT_EQ(fingerprint.result, util::UserStrFromID(alice_.seeded.KeyRing().Footer.Hash));
  auto key_ring = util::IDFromUserStr(fingerprint.result.get<std::string>());
  ASSERT_TRUE(key_ring);
  std::string joined = id.result["username"].get<std::string>();
  ASSERT_EQ(joined, "alice");
  // The zero byte is pushed as a character; appending the literal "\0" would add nothing, because
  // it reads as an empty C string.
  joined.push_back('\0');
  joined += id.result["serverURI"].get<std::string>();
  joined.push_back('\0');
  // The raw id bytes go in, not their text form, and with an explicit length, since an id may
  // contain zero bytes.
  joined.append(reinterpret_cast<const char*>(key_ring->data()), key_ring->size());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  const Bytes want(reinterpret_cast<const char*>(digest), 20);

  Reply hash = Call("VerificationHash", {{"SessionID", 1}});
  ASSERT_EQ(hash.error, "");
  // The hash comes in a different text form from the ids, hence another decoder than for the
  // fingerprint above.
  auto got = util::IDFromStr64(hash.result.get<std::string>());
  ASSERT_TRUE(got) << hash.result;
  EXPECT_EQ(util::HexLower(*got), util::HexLower(want));

  // The peer's check of that hash: true; one character changed: false.
  std::string text = hash.result.get<std::string>();
  // Alice plays the peer here, so the check must arrive at the same hash as her own
  // VerificationHash.
  const nlohmann::json peer_args = {{"SessionID", 1},
                                    {"PeerUsername", "alice"},
                                    {"Fingerprint", fingerprint.result}};
  nlohmann::json args = peer_args;
  args["ProvidedHash"] = text;
  Reply same = Call("PeerVerificationHash", args);
  ASSERT_EQ(same.error, "");
  EXPECT_EQ(same.result, true);
  // Picks a letter that differs from the present one, so the text really changes even when it
  // already holds an 'A'.
  text[3] = text[3] == 'A' ? 'B' : 'A';
  args["ProvidedHash"] = text;
  Reply changed = Call("PeerVerificationHash", args);
  // A hash that does not match is a regular answer of false, not an error.
  ASSERT_EQ(changed.error, "");
  EXPECT_EQ(changed.result, false);
}

// A verification of bob's key ring is stored and listed; GetPeer reads bob from the store.
TEST_F(EnumerationAppTest, PeerVerificationAndPeerLookup) {
  const std::string bob_account = util::UserStrFromID(bob_.seeded.Account().Footer.Hash);
  const std::string bob_ring = util::UserStrFromID(bob_.seeded.KeyRing().Footer.Hash);

  Reply none = Call("EnumeratePeerVerifications", {{"SessionID", 1}, {"PeerAccountID", bob_account}});
  ASSERT_EQ(none.error, "");
  EXPECT_EQ(none.result, nlohmann::json::array());

  // The user name belongs to nobody, which shows that the account id decides whose key ring is
  // verified.
  Reply verified = Call("VerifyPeerKeyRing", {{"SessionID", 1},
                                              {"PeerUsername", "ignored"},
                                              {"PeerAccountID", bob_account},
                                              {"PeerKeyRingID", bob_ring},
                                              {"VerificationMethod", "in person"}});
  ASSERT_EQ(verified.error, "");
  // The answer is the four-letter string "null", not a JSON null.
  EXPECT_EQ(verified.result, "null");
  Reply listed = Call("EnumeratePeerVerifications", {{"SessionID", 1}, {"PeerAccountID", bob_account}});
  ASSERT_EQ(listed.error, "");
  ASSERT_EQ(listed.result.size(), 1u) << listed.result;
  EXPECT_EQ(listed.result[0]["peerAccountId"], bob_account);
  EXPECT_EQ(listed.result[0]["peerKeyringId"], bob_ring);
  EXPECT_EQ(listed.result[0]["verificationMethod"], "in person");
  EXPECT_EQ(listed.result[0]["verifierAccountId"],
            util::UserStrFromID(alice_.seeded.Account().Footer.Hash));

  Reply peer = Call("GetPeer", {{"SessionID", 1}, {"PeerUsername", "bob"}});
  ASSERT_EQ(peer.error, "");
  EXPECT_EQ(peer.result["accountId"], bob_account);
  EXPECT_EQ(peer.result["fingerprint"], bob_ring);
  EXPECT_EQ(peer.result["keyRingId"], "");
  EXPECT_EQ(peer.result["username"], "bob");
  Reply from_id = Call("GetPeerFromID", {{"SessionID", 1}, {"PeerID", bob_account}});
  ASSERT_EQ(from_id.error, "");
  // Looking up by name and by id must give the same record, field for field.
  EXPECT_EQ(from_id.result, peer.result);

  Reply unknown = Call("GetPeer", {{"SessionID", 1}, {"PeerUsername", "nobody"}});
  EXPECT_EQ(unknown.error, "GetPeerAccountDataFromEmail failed: Got 0 peers for the username nobody");
  // On failure the result is an empty string rather than null.
  EXPECT_EQ(unknown.result, "");
}

}  // namespace
}  // namespace quor::apptesting
