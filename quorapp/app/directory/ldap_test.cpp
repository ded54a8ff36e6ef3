// Directory logins against the loopback server: DMA creation, the DMA key rings a user's
// device trusts, the secure exchange between a user's object (its account on the server,
// not local) and a DMA's object with its account open, the DMA's bind response and the
// web-console links. The tests play the DMA's front end: they take the bind request from
// the DMA's notification queue and answer it.

#include "quorapp/app/directory/ldap.h"

#include "quorapp/app/app_impl.h"
#include "quorapp/app/local_write.h"
#include "quorapp/dbutil/sqlite.h"
#include "quorapp/quorapperr/quorapperr.h"
#include "quorapp/quorapphttp/address.h"
#include "quorlib/config/config.h"
#include "quorlib/events/account.h"
#include "quorlib/events/account_key_ring.h"
#include "quorlib/events/bucket.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/idtext.h"
#include "testing/app/app_fixture.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>
#include <variant>

namespace quor::apptesting {
namespace {

using namespace std::chrono_literals;
using loopback::Fault;
using loopback::Reshape;
using quor::testing::Eventually;

const Bytes kDMK(32, 'k');
const Bytes kOrgID("org-of-corp-0001");
const apptypes::AccountIdentifier kUser{"user@corp", "localhost"};
constexpr const char* kDirectoryPassword = "directory pw";

size_t Requests(loopback::LoopbackServer& server, std::string_view action) {
  size_t n = 0;
  for (const auto& r : server.Log()) {
    if (r.target.find("/" + std::string(action)) != std::string::npos) ++n;
  }
  return n;
}

std::set<std::string> DatabaseFiles() {
  std::set<std::string> out;
  const std::string dir = config::Get("QuorLocalDatabaseDir").value_or("");
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

bool IsBase32Text(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= '2' && ch <= '7'); });
}

class LdapTest : public AppTest {
 protected:
  loopback::LoopbackOptions ServerOptions() const override {
    loopback::LoopbackOptions o;
    // Long enough for a loaded machine: the tests that want the server's time-out end the
    // holds themselves (EndHolds).
    o.exchange_hold = 30s;
    return o;
  }
  void SetUp() override {
    AppTest::SetUp();
    server().RegisterDirectoryKey(kDMK, kOrgID, "corp");
  }
  void TearDown() override {
    EndHolds();
    for (auto& f : pending_) f.wait();
    AppTest::TearDown();
    user_.reset();
  }

  // The server's time-out, now and for every exchange until RestoreHolds.
  void EndHolds() { server().SetExchangeHold(0ms); }
  void RestoreHolds() { server().SetExchangeHold(ServerOptions().exchange_hold); }

  Result<quorapp::CreatedDMAccount> CreateDMA(quorapp::quorAppImpl& app, std::string name = "",
                                              std::string password = "", Bytes key = kDMK) {
    return app.CreateLocalDMAccount({name, "localhost"}, "", {}, "directory box",
                                    util::SecretBytes(password), "linux", "6.1", "",
                                    util::SecretBytes(key));
  }
  // The DMA on the fixture's object, and the user's account on the server with an object
  // that trusts the DMA's key ring.
  void SetUpBothSides(bool trust = true) {
    auto dma = CreateDMA(*app_);
    ASSERT_TRUE(dma) << dma.error().Text();
    dmaNotify_ = dma->Notify;
    auto user = loopback::TestAccount::Create(server(), ClientOptions(), kUser.Username);
    ASSERT_TRUE(user) << user.error().Text();
    userAccount_ = std::move(*user);
    user_ = NewApp();
    ASSERT_TRUE(user_);
    if (trust) {
      auto fetched = user_->FetchLDAPPublicKey(kUser, app_->KeyRingFingerprint());
      ASSERT_TRUE(fetched) << fetched.error().Text();
    }
  }
  Result<quorapp::ExchangedKey> Exchange() {
    return quorapp::performExchangeKeys(user_->transporter(), kUser, user_->ldapPublicKeys());
  }
  // sendCredentials on a task of its own (it waits for the DMA's front end).
  std::shared_future<Result<quorapp::SentCredentials>> SendAsync(
      const quorapp::ExchangedKey& x, const util::SecretBytes* level2 = nullptr) {
    auto record = std::make_shared<util::SecretBytes>(
        quorapp::CredentialRecord(kUser, util::SecretBytes(kDirectoryPassword), level2));
    auto f = std::async(std::launch::async, [this, x, record] {
               return quorapp::sendCredentials(user_->transporter(), *x.key, *record, x.token,
                                               kUser, user_->ldapPublicKeys());
             }).share();
    pending_.push_back(f);
    return f;
  }
  // The next bind request on the DMA's queue (other items are skipped), waiting up to
  // `limit` in real time for the server and the DMA's tasks.
  std::optional<client_backend::LDAPBindRequestEvent> NextBindRequest(
      std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (auto item = dmaNotify_->ReceiveUntil(until)) {
      if (auto* r = std::get_if<client_backend::LDAPBindRequestEvent>(&*item)) return *r;
    }
    return std::nullopt;
  }
  // Hands `part` straight to the DMA's secure-exchange handler.
  void Hand(std::string key, std::string type, Bytes blob) {
    events::EventPartSecureExchange part;
    part.Key = std::move(key);
    part.Type = std::move(type);
    part.Blob = std::move(blob);
    auto chan = app_->secureExchangeChanForTest();
    ASSERT_TRUE(chan);
    ASSERT_EQ(chan->Send(part), SendStatus::kSent);
  }
  // A shared key of the DMA under `token`, as a finished key exchange leaves it.
  std::shared_ptr<const keypair::SharedKeyArray> CacheKey(const std::string& token) {
    auto key = std::make_shared<const keypair::SharedKeyArray>(
        *keypair::SharedKeyArray::FromBytes(util::SecretBytes(Bytes(32, 's'))));
    app_->ldapSharedKeys().Set(token, key);
    return key;
  }
  Bytes Seal(const keypair::SharedKeyArray& key, const std::vector<Bytes>& parts) {
    return *key.Encrypt(util::JoinStringToBeSigned(parts));
  }

  quorapp::NotifyChan dmaNotify_;
  std::unique_ptr<loopback::TestAccount> userAccount_;
  std::shared_ptr<quorapp::quorAppImpl> user_;
  std::vector<std::shared_future<Result<quorapp::SentCredentials>>> pending_;
};

// ---- DMA creation ----

TEST_F(LdapTest, AShortDirectoryKeyIsRefusedBeforeAnythingIsReserved) {
  const auto before = DatabaseFiles();
  auto made = CreateDMA(*app_, "", "", Bytes(31, 'k'));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "Expecting directory management key of length 32, got 31");
  EXPECT_EQ(DatabaseFiles(), before);
  EXPECT_EQ(Requests(server(), "create-dm-account"), 0u);
}

TEST_F(LdapTest, GeneratedAndGivenCredentialsAreUsedAndReturned) {
  struct Case {
    std::string name, password;
    std::optional<Reshape> reply;  // of create-dm-account
    Bytes org;                     // the organisation id returned
    bool logged;                   // the id did not decode
  };
  Reshape no_org;
  no_org.remove_headers = {"Org-Pub-Id"};
  Reshape bad_org;
  bad_org.set_headers = {{"Org-Pub-Id", "not base64!"}};
  const Case cases[] = {
      {"", "", std::nullopt, kOrgID, false},
      {"DMAgiven", "given password", std::nullopt, kOrgID, false},
      {"dma@corp", "", std::nullopt, kOrgID, false},  // no confirmation code needed
      {"", "", no_org, Bytes(), false},
      {"", "", bad_org, Bytes(), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    std::string name = c.name.empty() ? "" : c.name + std::to_string(n);
    if (c.name == "dma@corp") name = "dma" + std::to_string(n) + "@corp";
    ++n;
    if (c.reply) server().AddFault("POST", "action/create-dm-account", Fault::Reshaped(*c.reply));
    ::quor::testing::LogCapture log(::quor::testing::CaptureSink::Form::kBody);
    auto app = NewApp();
    auto made = CreateDMA(*app, name, c.password);
    ASSERT_TRUE(made) << made.error().Text();
    ASSERT_TRUE(made->Notify);
    EXPECT_EQ(made->Data.OrgID, c.org);
    EXPECT_EQ(
        log.sink().Contains("error: CreateLocalDMAccount: base64.StdEncoding.DecodeString failed"),
        c.logged);
    const std::string user = made->Data.Username;
    const std::string password(made->Data.Password.view());
    if (name.empty()) {
      ASSERT_EQ(user.size(), 13u);
      EXPECT_TRUE(user.starts_with("DMA"));
      EXPECT_TRUE(IsBase32Text(user.substr(3)));
    } else {
      EXPECT_EQ(user, name);
    }
    if (c.password.empty()) {
      EXPECT_EQ(password.size(), 32u);
      EXPECT_TRUE(IsBase32Text(password));
    } else {
      EXPECT_EQ(password, c.password);
    }
    // The account runs under the returned name, and the password opens it on the server.
    EXPECT_EQ(app->Identifier().Username, user);
    EXPECT_TRUE(app->Ping());
    auto device = NewApp();
    auto again = device->CreateLocalDevice({user, "localhost"}, "second",
                                           util::SecretBytes(password), "linux", "6.1", "");
    EXPECT_TRUE(again) << again.error().Text();
  }
}

TEST_F(LdapTest, AnUnknownDirectoryKeyIsRefusedByTheServer) {
  auto made = CreateDMA(*app_, "", "", Bytes(32, 'x'));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "createAccount failed: Invalid directory management key");
}

// ---- DMA key rings ----

TEST_F(LdapTest, TheDomainIsWhatFollowsTheFirstAt) {
  EXPECT_EQ(*quorapp::getDomain({"local@corp", "x"}), "corp");
  EXPECT_EQ(*quorapp::getDomain({"a@b@c", "x"}), "b@c");
  auto none = quorapp::getDomain({"plain", "x"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Account identifier is not an email");
  auto fetched = app_->FetchLDAPPublicKey({"plain", "localhost"}, Bytes(32, 'f'));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().Text(), "Account identifier is not an email");
  EXPECT_EQ(Requests(server(), "fetch-ldap-public-key"), 0u);
}

TEST_F(LdapTest, FetchedKeyRingsAreCheckedAndCachedPerDomain) {
  SetUpBothSides();
  const Bytes dma_ring = app_->KeyRingFingerprint();
  ASSERT_EQ(quorapp::getDMAKeyAndFingerprint(kUser, user_->ldapPublicKeys())->fingerprint,
            dma_ring);

  // Events for the odd replies: the DMA's account and key ring, the user's key ring (a
  // true key ring of another hash), the same altered under its old hash, a device.
  std::vector<events::Event> dma_events;
  for (const auto& e : server().Events()) {
    if (e.Footer.Hash == app_->AccountPubID() || e.Footer.Hash == dma_ring) dma_events.push_back(e);
  }
  ASSERT_EQ(dma_events.size(), 2u);
  const Bytes account = dma_events[0].Serialize();
  const Bytes ring = dma_events[1].Serialize();
  const events::Event& other_ring_event = userAccount_->seeded().KeyRing();
  const Bytes other_ring = other_ring_event.Serialize();
  events::Event altered = other_ring_event;
  {
    auto part = std::make_shared<events::EventPartAccountKeyRing>(
        *other_ring_event.As<events::EventPartAccountKeyRing>());
    part->PublicKey = Bytes(32, 'z');
    altered.MainPart = part;
  }
  const Bytes device = userAccount_->seeded().Device().Serialize();
  const Bytes other_fp = other_ring_event.Footer.Hash;

  struct Case {
    std::vector<Bytes> reply;
    Bytes fingerprint;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{account}, dma_ring, "Expected at least an account and a keyring, but got 1 events"},
      {{account, device, ring},
       dma_ring,
       "Expected *events.EventPartAccountKeyRing but got *events.EventPartDevice"},
      {{ring, ring},
       dma_ring,
       "Expected *events.EventPartAccount but got *events.EventPartAccountKeyRing"},
      {{account, ring, other_ring}, dma_ring, "Wrong fingerprint"},
      {{account, ring, altered.Serialize()},
       other_fp,
       "Keyring doesn't match the provided fingerprint"},
      {{account, ring, other_ring}, other_fp, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    server().AddFault("GET", "action/account/fetch-ldap-public-key",
                      Fault::Answer(200, {}, util::JoinStringToBeSigned(c.reply)));
    auto fetched = user_->FetchLDAPPublicKey(kUser, c.fingerprint);
    auto cached = quorapp::getDMAKeyAndFingerprint(kUser, user_->ldapPublicKeys());
    ASSERT_TRUE(cached);
    if (c.error.empty()) {
      ASSERT_TRUE(fetched) << fetched.error().Text();
      // The last key ring is the one cached: it replaces the DMA's.
      EXPECT_EQ(cached->fingerprint, other_fp);
      EXPECT_EQ(cached->publicKey,
                other_ring_event.As<events::EventPartAccountKeyRing>()->PublicKey);
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().Text(), c.error);
      EXPECT_EQ(cached->fingerprint, dma_ring);  // a failed fetch keeps the earlier entry
    }
  }
  // A fingerprint the server does not know: its refusal.
  auto refused = user_->FetchLDAPPublicKey(kUser, Bytes(32, 'q'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Unknown fingerprint");
}

TEST_F(LdapTest, AnUntrustedDomainStopsBothUserRoutinesBeforeTheySend) {
  SetUpBothSides();
  EXPECT_TRUE(user_->UntrustLDAPPublicKey({"x@never-fetched", "localhost"}));
  auto plain = user_->UntrustLDAPPublicKey({"plain", "localhost"});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "Account identifier is not an email");
  ASSERT_TRUE(user_->UntrustLDAPPublicKey(kUser));

  const std::string want = "getDMAKeyAndFingerprint failed: DMA public key not found";
  auto x = Exchange();
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().Text(), want);
  auto key = *keypair::SharedKeyArray::FromBytes(util::SecretBytes(Bytes(32, 's')));
  auto sent = quorapp::sendCredentials(user_->transporter(), key, util::SecretBytes("r"), "t",
                                       kUser, user_->ldapPublicKeys());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), want);
  auto plain_x = quorapp::performExchangeKeys(user_->transporter(), {"plain", "localhost"},
                                              user_->ldapPublicKeys());
  ASSERT_FALSE(plain_x);
  EXPECT_EQ(plain_x.error().Text(),
            "getDMAKeyAndFingerprint failed: getDomain failed: Account identifier is not an email");
  EXPECT_EQ(Requests(server(), "start-exchange-keys"), 0u);
  EXPECT_EQ(Requests(server(), "send-ldap-credentials"), 0u);
}

// ---- the secure exchange ----

TEST_F(LdapTest, BothSidesHoldTheKeyAndTheFrontEndGetsTheCredentials) {
  ::quor::testing::LogCapture log(::quor::testing::CaptureSink::Form::kBody);
  SetUpBothSides();
  auto x = Exchange();
  ASSERT_TRUE(x) << x.error().Text();
  ASSERT_FALSE(x->token.empty());
  // The DMA caches its key once its respond-exchange has been answered.
  ASSERT_TRUE(Eventually([&] { return app_->ldapSharedKeys().Get(x->token).has_value(); }));
  auto dma_key = app_->ldapSharedKeys().Get(x->token);
  EXPECT_EQ((*dma_key)->Key(), x->key->Key());

  // Three parts: a device is being created; no level-2 secret.
  auto sent = SendAsync(*x);
  auto request = NextBindRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Username, kUser.Username);
  EXPECT_EQ(request->Password->view(), kDirectoryPassword);
  EXPECT_EQ(request->SecureExchangeToken, x->token);
  EXPECT_TRUE(request->Level2Secret->empty());

  // The front end answers with the user's secret; the user's device gets it sealed.
  util::SecretBytes secret(Bytes(32, 'L'));
  auto answered = app_->LDAPBindResponse(kUser, x->token, secret);
  ASSERT_TRUE(answered) << answered.error().Text();
  ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
  auto got = sent.get();
  ASSERT_TRUE(got) << got.error().Text();
  auto token = util::FromBase64Std(got->ldapSessionToken);
  ASSERT_TRUE(token) << got->ldapSessionToken;
  EXPECT_EQ(token->size(), 32u);
  auto parts = util::SplitStringToBeSigned(got->body);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  auto bucket = events::UnmarshalEventBucket((*parts)[0], nullptr);
  ASSERT_TRUE(bucket) << bucket.error().Text();
  ASSERT_EQ(bucket->size(), 2u);
  EXPECT_EQ((*bucket)[0].Footer.Hash, userAccount_->AccountHash());
  EXPECT_EQ((*bucket)[1].Footer.Hash, userAccount_->KeyRingHash());
  auto opened = x->key->Decrypt((*parts)[1]);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, secret.view());

  // The key is spent: a second answer, and the token, never reach the log or the server.
  auto again = app_->LDAPBindResponse(kUser, x->token, secret);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "shared key for '" + x->token + "' not found");
  EXPECT_EQ(Requests(server(), "validate-ldap-credentials"), 1u);
  EXPECT_EQ(log.sink().Count("setting shared key '[redacted]'"), 1);
  EXPECT_EQ(log.sink().Count(
                "debug: EventPartSecureExchange received: type=ExchangeKeys, key=[redacted]"),
            1);
  EXPECT_EQ(log.sink().Count(
                "debug: EventPartSecureExchange received: type=LDAPCredentials, key=[redacted]"),
            1);
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find(x->token), std::string::npos) << line;
  }
  EXPECT_EQ(log.sink().Count(kDirectoryPassword), 0);
}

TEST_F(LdapTest, AFourPartRecordCarriesTheLevel2SecretAndARepeatAsksAgain) {
  SetUpBothSides();
  auto x = Exchange();
  ASSERT_TRUE(x) << x.error().Text();
  util::SecretBytes level2(Bytes(32, '2'));
  EndHolds();  // no request of this exchange is answered
  auto first = SendAsync(*x, &level2);
  auto request = NextBindRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Level2Secret->size(), 44u);
  EXPECT_EQ(request->Level2Secret->view(), util::Base64Std(level2.view()));
  // Unanswered, the user's request ends with the server's time-out.
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_FALSE(first.get());
  EXPECT_EQ(first.get().error().Text(), "exchange timed out");

  // Within 60 s the same exchange yields a second bind request; after them it does not.
  clock_->Advance(59s);
  auto second = SendAsync(*x, &level2);
  ASSERT_TRUE(NextBindRequest());
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  clock_->Advance(2s);
  ::quor::testing::LogCapture log(::quor::testing::CaptureSink::Form::kBody);
  auto third = SendAsync(*x, &level2);
  EXPECT_TRUE(Eventually([&] {
    return log.sink().Contains(
        "error: secureExchangeHandler: processSecureExchangeEvent failed: shared key for "
        "'[redacted]' not found");
  }));
  EXPECT_FALSE(NextBindRequest(200ms));
}

TEST_F(LdapTest, TheHandlerChecksEachRecordAndGoesOn) {
  SetUpBothSides(false);
  auto key = CacheKey("tok");
  struct Case {
    std::string key;
    std::string type;
    Bytes blob;
    std::string error;  // logged after "processSecureExchangeEvent failed: "; empty: a request
  };
  const Bytes server_uri("localhost");
  const Case cases[] = {
      {"tok", "LDAPCredentials", Seal(*key, {server_uri, "u@corp", "pw"}), ""},
      {"tok:7:more", "LDAPCredentials", Seal(*key, {server_uri, "u@corp", "pw"}), ""},
      {"tok", "LDAPCredentials", Seal(*key, {server_uri, "u@corp"}),
       "invalid LDAP credentials marshal format"},
      {"tok", "LDAPCredentials", Seal(*key, {server_uri, "u@corp", "pw", "s", "x"}),
       "invalid LDAP credentials marshal format"},
      {"tok", "LDAPCredentials", *key->Encrypt("not a canonical array"),
       "invalid LDAP credentials marshal format"},
      {"tok", "LDAPCredentials", Seal(*key, {server_uri, "", "pw"}), "invalid LDAP credentials"},
      {"tok", "LDAPCredentials", Seal(*key, {server_uri, "u@corp", ""}),
       "invalid LDAP credentials"},
      {"tok", "LDAPCredentials", Bytes(50, 'g'),
       "SharedKeyArray.Decrypt failed: secretbox.EasyOpen failed"},
      {"other", "LDAPCredentials", Seal(*key, {server_uri, "u@corp", "pw"}),
       "shared key for '[redacted]' not found"},
      {"tok", "Mystery", Bytes("x"), "Unhandled EventPartSecureExchange type Mystery"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.error);
    ::quor::testing::LogCapture log(::quor::testing::CaptureSink::Form::kBody);
    Hand(c.key, c.type, c.blob);
    if (c.error.empty()) {
      auto request = NextBindRequest();
      ASSERT_TRUE(request);
      EXPECT_EQ(request->SecureExchangeToken, "tok");
      EXPECT_EQ(request->Username, "u@corp");
    } else {
      EXPECT_TRUE(Eventually([&] {
        return log.sink().Contains(
            "error: secureExchangeHandler: processSecureExchangeEvent failed: " + c.error);
      }));
    }
    EXPECT_TRUE(app_->ldapSharedKeys().Get("tok"));  // the key stays cached
  }
  EXPECT_FALSE(NextBindRequest(100ms));
}

TEST_F(LdapTest, TheHandlerFinishesThePartInHandAndEndsOnPauseAndHalt) {
  ::quor::testing::LogCapture log(::quor::testing::CaptureSink::Form::kBody);
  SetUpBothSides(false);
  auto key = CacheKey("tok");
  EXPECT_EQ(log.sink().Count("debug: secureExchangeHandler: Starting"), 1);
  Hand("tok", "LDAPCredentials", Seal(*key, {Bytes("localhost"), "u@corp", "pw"}));
  app_->Pause();
  EXPECT_TRUE(NextBindRequest());  // taken before the pause: processed to its end
  EXPECT_TRUE(Eventually([&] {
    return log.sink().Count("debug: secureExchangeHandler: pauseChan closed") == 1 &&
           log.sink().Count("debug: secureExchangeHandler: Stopped") == 1;
  }));
  app_->Resume();
  EXPECT_TRUE(
      Eventually([&] { return log.sink().Count("debug: secureExchangeHandler: Starting") == 2; }));
  ASSERT_TRUE(app_->Stop());
  EXPECT_TRUE(Eventually([&] {
    return log.sink().Count("debug: secureExchangeHandler: haltChan closed") == 1 &&
           log.sink().Count("debug: secureExchangeHandler: Stopped") == 2;
  }));
}

TEST_F(LdapTest, ARefusedRespondExchangeCachesNothing) {
  ::quor::testing::LogCapture log(::quor::testing::CaptureSink::Form::kBody);
  SetUpBothSides();
  server().AddFault("POST", "action/account/respond-exchange",
                    Fault::Answer(400, {{"Error-Message", "no"}}, "no"));
  EndHolds();
  auto x = Exchange();
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().Text(), "exchange timed out");
  // The server's hold ends on its own clock: on a loaded machine the DMA may take its turn
  // through the poll after that.
  EXPECT_TRUE(Eventually([&] {
    return log.sink().Contains(
        "error: secureExchangeHandler: processSecureExchangeEvent failed: respond-exchange "
        "failed: 400 Bad Request(400)");
  }));
  EXPECT_EQ(app_->ldapSharedKeys().Held(), 0u);
}

TEST_F(LdapTest, AnExchangeWithoutItsTokenFails) {
  SetUpBothSides();
  Reshape absent;
  absent.remove_headers = {"Session-Exchange-Token"};
  Reshape empty;
  empty.set_headers = {{"Session-Exchange-Token", ""}};
  for (const Reshape& shape : {absent, empty}) {
    server().AddFault("POST", "action/account/start-exchange-keys", Fault::Reshaped(shape));
    auto x = Exchange();
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().Text(), "'Session-Exchange-Token' header not found");
  }
}

// ---- the bind response ----

TEST_F(LdapTest, ABindResponseSpendsItsKeyOnlyOnceItIsSent) {
  SetUpBothSides(false);
  CacheKey("t1");
  // A secret of another size is refused and the key kept for a new answer.
  for (size_t size : {16u, 0u}) {
    auto refused = app_->LDAPBindResponse(kUser, "t1", util::SecretBytes(Bytes(size, 'x')));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "LDAPBindResponse: level-2 secret of " +
                                          std::to_string(size) + " bytes, expected 32");
    EXPECT_TRUE(app_->ldapSharedKeys().Get("t1"));
  }
  // The server refuses (no credentials wait for t1): the key is spent all the same.
  auto first = app_->LDAPBindResponse(kUser, "t1", util::SecretBytes(Bytes(32, 'x')));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "No credentials waiting for this exchange");
  auto second = app_->LDAPBindResponse(kUser, "t1", util::SecretBytes(Bytes(32, 'x')));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "shared key for 't1' not found");
  // A key older than 60 s is gone.
  CacheKey("t2");
  clock_->Advance(60s);
  auto late = app_->LDAPBindResponse(kUser, "t2", util::SecretBytes(Bytes(32, 'x')));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "shared key for 't2' not found");
  EXPECT_EQ(Requests(server(), "validate-ldap-credentials"), 1u);
}

// ---- web-console links ----

TEST_F(LdapTest, ConsoleLinksAppendTheirArea) {
  SetUpBothSides(false);
  auto org = app_->NewOrg("corp", {});
  ASSERT_TRUE(org) << org.error().Text();
  const std::string link = "https://localhost/console/?org=" + util::UserStrFromID(*org);
  EXPECT_EQ(*app_->GetSetupLDAPLink(*org), link + "&area=setupldap");
  EXPECT_EQ(*app_->GetDomainClaimLink(*org), link + "&area=domainclaiming");
  const size_t asked = Requests(server(), "console-link");
  EXPECT_EQ(asked, 2u);

  auto unknown = app_->GetSetupLDAPLink(Bytes(32, 'u'));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Text().starts_with("GetSetupLDAPLink: ")) << unknown.error().Text();
  auto unknown2 = app_->GetDomainClaimLink(Bytes(32, 'u'));
  ASSERT_FALSE(unknown2);
  EXPECT_TRUE(unknown2.error().Text().starts_with("GetDomainClaimLink: "))
      << unknown2.error().Text();
  EXPECT_EQ(Requests(server(), "console-link"), asked);

  // No session: the server takes every session away and opens no new one; the long poll
  // finds out and the transporter is left without a session.
  server().AddFault("GET", "action/start-new-session", Fault::Answer(500).Times(100000));
  server().InvalidateAllSessions();
  ASSERT_TRUE(Eventually([&] { return !app_->transporter().GetSessionToken(); }));
  auto setup = app_->GetSetupLDAPLink(*org);
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().Text(), "GetSetupLDAPLink: no session with the server");
  auto claim = app_->GetDomainClaimLink(*org);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().Text(), "GetDomainClaimLink: no session with the server");
  EXPECT_EQ(Requests(server(), "console-link"), asked);
  server().ClearFaults();
}

TEST_F(LdapTest, WithoutAnAccountTheLinksFailAtOnce) {
  auto link = app_->GetSetupLDAPLink(Bytes(32, 'u'));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Text(), "GetSetupLDAPLink failed: no account is open");
}

}  // namespace
}  // namespace quor::apptesting

namespace quor::apptesting {
namespace {

// ---- linking an existing account ----

class LinkTest : public LdapTest {
 protected:
  // The DMA on the fixture's object; user@corp local and open on a second object that
  // trusts the DMA's key ring.
  void SetUpLink() {
    auto dma = CreateDMA(*app_);
    ASSERT_TRUE(dma) << dma.error().Text();
    dmaNotify_ = dma->Notify;
    auto local = MakeLocalAccount(server(), secrets_, kUser.Username);
    ASSERT_TRUE(local) << local.error().Text();
    local_ = std::move(*local);
    user_ = NewApp();
    ASSERT_TRUE(user_);
    auto opened = user_->StartUp(local_.id);
    ASSERT_TRUE(opened) << opened.error().Text();
    auto fetched = user_->FetchLDAPPublicKey(kUser, app_->KeyRingFingerprint());
    ASSERT_TRUE(fetched) << fetched.error().Text();
  }
  std::shared_future<Result<void>> LinkAsync() {
    auto f = std::async(std::launch::async, [this] {
               return user_->LinkToLDAP(util::SecretBytes(kDirectoryPassword));
             }).share();
    links_.push_back(f);
    return f;
  }
  void TearDown() override {
    EndHolds();
    for (auto& f : links_) f.wait();
    LdapTest::TearDown();
  }
  Bytes Level2Of(quorapp::quorAppImpl& app) {
    auto store = app.backendFor("test");
    EXPECT_TRUE(store);
    auto key = (*store)->GetLevel2Secret();
    EXPECT_TRUE(key) << key.error().Text();
    return key ? Bytes(key->Marshall().view()) : Bytes();
  }

  LocalAccount local_;
  std::vector<std::shared_future<Result<void>>> links_;
};

TEST_F(LinkTest, ALinkedAccountOpensWithTheGeneratedPassword) {
  SetUpLink();
  EXPECT_FALSE(user_->LDAPed());
  auto linked = LinkAsync();
  auto request = NextBindRequest();
  ASSERT_TRUE(request);
  ASSERT_EQ(request->Level2Secret->size(), 44u);
  const Bytes level2 = Level2Of(*user_);
  auto secret = util::FromBase64Std(request->Level2Secret->view());
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, level2);

  auto password =
      app_->LinkLDAPAccount(kUser, request->SecureExchangeToken, util::SecretBytes(*secret));
  ASSERT_TRUE(password) << password.error().Text();
  EXPECT_EQ(password->size(), 32u);
  EXPECT_TRUE(IsBase32Text(password->view()));
  ASSERT_EQ(linked.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(linked.get()) << linked.get().error().Text();
  EXPECT_TRUE(user_->LDAPed());

  // The key is spent.
  auto again =
      app_->LinkLDAPAccount(kUser, request->SecureExchangeToken, util::SecretBytes(*secret));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "session '" + request->SecureExchangeToken + "' not found");
  EXPECT_EQ(Requests(server(), "link-ldap-account"), 1u);

  // A new device opens the account with the generated password and holds the same secret.
  auto device = NewApp();
  auto made = device->CreateLocalDevice(kUser, "second", util::SecretBytes(password->view()),
                                        "linux", "6.1", "");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(Level2Of(*device), level2);
}

TEST_F(LinkTest, TheTokenIsSpentOnEveryWayOut) {
  SetUpLink();
  // A secret of another size: refused before anything is queued, the key spent.
  CacheKey("t1");
  auto short_secret = app_->LinkLDAPAccount(kUser, "t1", util::SecretBytes(Bytes(16, 's')));
  ASSERT_FALSE(short_secret);
  EXPECT_EQ(short_secret.error().Text(), "level-2 secret of 16 bytes, expected 32");
  EXPECT_FALSE(app_->ldapSharedKeys().Get("t1"));
  // The server refuses (nothing waits for t2): the key is spent as well.
  CacheKey("t2");
  auto refused = app_->LinkLDAPAccount(kUser, "t2", util::SecretBytes(Bytes(32, 's')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "No credentials waiting for this exchange");
  EXPECT_FALSE(app_->ldapSharedKeys().Get("t2"));
  // Older than 60 s.
  CacheKey("t3");
  clock_->Advance(60s);
  auto late = app_->LinkLDAPAccount(kUser, "t3", util::SecretBytes(Bytes(32, 's')));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "session 't3' not found");
  EXPECT_EQ(Requests(server(), "link-ldap-account"), 1u);
}

TEST_F(LinkTest, AFailureBeforeTheCredentialsLeavesTheAccountUnmarked) {
  SetUpLink();
  ASSERT_TRUE(user_->UntrustLDAPPublicKey(kUser));
  auto linked = user_->LinkToLDAP(util::SecretBytes(kDirectoryPassword));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(),
            "performExchangeKeys failed: getDMAKeyAndFingerprint failed: DMA public key not found");
  EXPECT_FALSE(user_->LDAPed());
}

TEST_F(LinkTest, AReplyThatIsNoEventListStillGivesThePassword) {
  ::quor::testing::LogCapture log(::quor::testing::CaptureSink::Form::kBody);
  SetUpLink();
  auto linked = LinkAsync();
  auto request = NextBindRequest();
  ASSERT_TRUE(request);
  server().AddFault(
      "POST", "action/account/link-ldap-account",
      Fault::Answer(200, {}, util::JoinStringToBeSigned({BytesView("not an event")})));
  auto secret = util::FromBase64Std(request->Level2Secret->view());
  auto password =
      app_->LinkLDAPAccount(kUser, request->SecureExchangeToken, util::SecretBytes(*secret));
  ASSERT_TRUE(password) << password.error().Text();
  EXPECT_EQ(password->size(), 32u);
  EXPECT_TRUE(log.sink().Contains("error: LinkLDAPAccount: reply is not an event list: "));

  // The scripted reply never reached the server's exchange: the user's link times out.
  EndHolds();
  ASSERT_EQ(linked.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(linked.get());
  EXPECT_FALSE(user_->LDAPed());
}

}  // namespace
}  // namespace quor::apptesting

namespace quor::apptesting {
namespace {

// ---- a directory user's account set up by the DMA ----

class SetupTest : public LdapTest {
 protected:
  void SetUp() override {
    LdapTest::SetUp();
    auto dma = CreateDMA(*app_);
    ASSERT_TRUE(dma) << dma.error().Text();
    dmaNotify_ = dma->Notify;
  }
  bool DMAHolds(BytesView account) {
    auto store = app_->backendFor("test");
    return store && (*store)->FindAccountRowByHash(account).has_value();
  }
  // The DMA's row of `account` carries the server's hint and time.
  void ExpectServerStamps(BytesView account) {
    auto store = app_->backendFor("test");
    ASSERT_TRUE(store);
    auto row = (*store)->FindAccountRowByHash(account);
    ASSERT_TRUE(row) << row.error().Text();
    for (const auto& e : server().Events()) {
      if (e.Footer.Hash != account) continue;
      EXPECT_EQ((*row)->Server_hint, e.Header.Auxiliary.ServerHint);
      EXPECT_EQ((*row)->Creation_time, e.Header.Auxiliary.ServerCreationTime);
      EXPECT_FALSE((*row)->Server_hint.empty());
    }
  }
  // The account hash the server took for `name`, or empty.
  Bytes ServerAccount(std::string_view name) {
    for (const auto& e : server().Events()) {
      const auto* a = e.As<events::EventPartAccount>();
      if (a != nullptr && a->Username == name) return e.Footer.Hash;
    }
    return {};
  }
};

TEST_F(SetupTest, TheNewAccountOpensWithTheReturnedPasswordAndSecret) {
  for (const auto& [name, phone, totp] : std::vector<std::tuple<std::string, std::string, Bytes>>{
           {"new@corp", "", Bytes()}, {"other@corp", "555", Bytes("t")}}) {
    SCOPED_TRACE(name);
    auto made = app_->SetupLDAPAccount({name, "localhost"}, phone, totp);
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_EQ(made->Password.size(), 32u);
    EXPECT_TRUE(IsBase32Text(made->Password.view()));
    EXPECT_EQ(made->Level2Secret.size(), 32u);
    const Bytes account = ServerAccount(name);
    ASSERT_FALSE(account.empty());
    EXPECT_TRUE(DMAHolds(account));
    ExpectServerStamps(account);

    auto device = NewApp();
    auto opened = device->CreateLocalDevice(
        {name, "localhost"}, "first", util::SecretBytes(made->Password.view()), "linux", "6.1", "");
    ASSERT_TRUE(opened) << opened.error().Text();
    auto store = device->backendFor("test");
    ASSERT_TRUE(store);
    auto level2 = (*store)->GetLevel2Secret();
    ASSERT_TRUE(level2);
    EXPECT_EQ(level2->Marshall().view(), made->Level2Secret.view());
  }
}

// The object halts while the request prepares the new account: the call returns at once and
// the request goes on alone. The call and the request share the temporary store, which the
// call closes on its way out; under ThreadSanitizer this shows whether they take turns.
TEST_F(SetupTest, AHaltInTheMiddleOfTheCallLeavesTheRequestAlone) {
  ::quor::testing::LogCapture log(::quor::testing::CaptureSink::Form::kBody);
  auto made = std::async(std::launch::async, [this] {
    return app_->SetupLDAPAccount({"halted@corp", "localhost"}, "", {});
  });
  // The request's local read (password derivation, the temporary store) has begun.
  ASSERT_TRUE(Eventually(
      [&] { return log.sink().Contains("processOneRequest: request SetupLDAPAccount"); }));
  ASSERT_TRUE(app_->Stop());
  ASSERT_EQ(made.wait_for(20s), std::future_status::ready);
  auto result = made.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), quorapperr::Halting);
  // The object's end waits for the request's task, which finishes the request alone.
  app_.reset();
}

// The call ends (the object halts) just as the request has made its temporary store and is
// about to keep it, and nothing else passes between the two tasks: the request's hook and the
// test hand over through relaxed flags alone, which ThreadSanitizer does not count as an
// ordering. So the tool reports any access to the shared store that the call's close and the
// request make without taking turns; taking turns, the request finds the call ended and
// closes its new store unused.
TEST_F(SetupTest, TheCallsCloseAndTheRequestTakeTurnsOnTheTemporaryStore) {
  struct Flags {
    std::atomic<bool> atStore{false};   // the request has reached its hook
    std::atomic<bool> returned{false};  // the call has returned (or the test gave up)
  };
  auto flags = std::make_shared<Flags>();
  app_->SetLDAPSetupHookForTest([flags] {
    flags->atStore.store(true, std::memory_order_relaxed);
    while (!flags->returned.load(std::memory_order_relaxed)) std::this_thread::yield();
  });
  auto made = std::async(std::launch::async, [this, flags] {
    auto out = app_->SetupLDAPAccount({"halted@corp", "localhost"}, "", {});
    flags->returned.store(true, std::memory_order_relaxed);
    return out;
  });
  // If the test stops early, lets the request go on (before the call's future waits for it).
  struct Release {
    std::shared_ptr<Flags> flags;
    ~Release() { flags->returned.store(true, std::memory_order_relaxed); }
  } release{flags};
  ASSERT_TRUE(Eventually([&] { return flags->atStore.load(std::memory_order_relaxed); }));
  ASSERT_TRUE(app_->Stop());
  ASSERT_EQ(made.wait_for(20s), std::future_status::ready);
  auto result = made.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), quorapperr::Halting);
  // The object's end waits for the request, which goes on from its hook alone.
  app_.reset();
}

TEST_F(SetupTest, AReplyOfAnotherCountStoresNothing) {
  Reshape one;
  one.keep_events = 1;
  Reshape three;
  three.append_events = {server().Events().front().Serialize()};
  struct Case {
    std::string name;
    Fault fault;
    int count;
  };
  const Case cases[] = {
      {"a@corp", Fault::Reshaped(one), 1},
      {"b@corp", Fault::Reshaped(three), 3},
      {"c@corp", Fault::Answer(200, {}, util::JoinStringToBeSigned({BytesView("not an event")})),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().AddFault("POST", "action/account/setup-ldap-account", c.fault);
    auto made = app_->SetupLDAPAccount({c.name, "localhost"}, "", {});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Text(), "Wrong number of events: " + std::to_string(c.count));
    const Bytes account = ServerAccount(c.name);
    if (!account.empty()) EXPECT_FALSE(DMAHolds(account));
  }
  auto taken = app_->SetupLDAPAccount({"a@corp", "localhost"}, "", {});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), "Username already taken");
}

}  // namespace
}  // namespace quor::apptesting

namespace quor::apptesting {
namespace {

// ---- a device of a directory-managed account ----

class LDAPDeviceTest : public SetupTest {
 protected:
  // user@corp set up by the DMA; a fresh object that trusts the DMA's key ring.
  void SetUpUser() {
    auto made = app_->SetupLDAPAccount(kUser, "", {});
    ASSERT_TRUE(made) << made.error().Text();
    setup_ = std::move(*made);
    user_ = NewApp();
    ASSERT_TRUE(user_);
    auto fetched = user_->FetchLDAPPublicKey(kUser, app_->KeyRingFingerprint());
    ASSERT_TRUE(fetched) << fetched.error().Text();
  }
  std::shared_future<Result<quorapp::NotifyChan>> CreateAsync(
      apptypes::AccountIdentifier id = kUser) {
    auto f = std::async(std::launch::async, [this, id] {
               return user_->CreateLDAPDevice(id, "laptop", util::SecretBytes(kDirectoryPassword),
                                              "linux", "6.1", "");
             }).share();
    creations_.push_back(f);
    return f;
  }
  void TearDown() override {
    EndHolds();
    for (auto& f : creations_) f.wait();
    SetupTest::TearDown();
  }

  // The path of the account database that the creation in progress has reserved: the
  // account file that `before` lacks.
  std::string NewStoreFile(const std::set<std::string>& before) {
    for (const std::string& f : DatabaseFiles()) {
      if (!before.contains(f) && f.ends_with(".sqlite")) {
        return config::Get("QuorLocalDatabaseDir").value_or("") + "/" + f;
      }
    }
    return {};
  }
  // Runs `sql` on the database `file` through a connection of its own.
  void ExecIn(const std::string& file, const std::vector<std::string>& sql) {
    ASSERT_FALSE(file.empty());
    auto conn = dbutil::Conn::Open(file);
    ASSERT_TRUE(conn) << conn.error().Text();
    for (const std::string& q : sql) {
      auto done = (*conn)->Exec(q);
      ASSERT_TRUE(done) << q << ": " << done.error().Text();
    }
  }
  // The Session-Token that create-ldap-device carried (the new device's session).
  std::string LdapSessionToken() {
    std::string token;
    for (const auto& r : server().Log()) {
      if (r.target.find("/create-ldap-device") != std::string::npos) {
        auto tokens = loopback::HeaderValues(r.headers, "Session-Token");
        if (!tokens.empty()) token = std::string(tokens[0]);
      }
    }
    return token;
  }

  quorapp::LDAPAccountSetup setup_;
  std::vector<std::shared_future<Result<quorapp::NotifyChan>>> creations_;
};

TEST_F(LDAPDeviceTest, TheDirectoryLoginMakesAndOpensTheDevice) {
  SetUpUser();
  auto created = CreateAsync();
  auto request = NextBindRequest();
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->Level2Secret->empty());
  ASSERT_TRUE(app_->LDAPBindResponse(kUser, request->SecureExchangeToken, setup_.Level2Secret));
  ASSERT_EQ(created.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(created.get()) << created.get().error().Text();
  EXPECT_TRUE(user_->LDAPed());
  EXPECT_EQ(user_->Identifier(), kUser);
  auto store = user_->backendFor("test");
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->GetLevel2Secret()->Marshall().view(), setup_.Level2Secret.view());

  // create-ldap-device carried the directory session as its one Session-Token.
  std::string ldap_token;
  for (const auto& r : server().Log()) {
    if (r.target.find("/create-ldap-device") != std::string::npos) {
      auto tokens = loopback::HeaderValues(r.headers, "Session-Token");
      ASSERT_EQ(tokens.size(), 1u);
      ldap_token = std::string(tokens[0]);
      EXPECT_EQ(r.status, 200);
    }
  }
  ASSERT_FALSE(ldap_token.empty());
  EXPECT_EQ(util::Base64Std(user_->transporter().GetSessionToken()->view()), ldap_token);
  EXPECT_FALSE(user_->DevicePubID().empty());

  // A fresh object opens the new device's account and authenticates it.
  ASSERT_TRUE(user_->Stop());
  auto again = NewApp();
  auto opened = again->StartUp(kUser);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE(again->Ping());
}

// Once the server has registered the device, a failure of a later step keeps what was done:
// a failing directory-link mark leaves the device's account in the new store (a fresh object
// opens it), a failing commit leaves the object with the device's session and the account
// as far as it got. Neither is undone as an earlier failure is.
TEST_F(LDAPDeviceTest, AfterTheDeviceIsRegisteredAFailureUndoesNothing) {
  SetUpUser();
  struct Case {
    std::string name;
    std::vector<std::string> sql;  // run in the new store before its write begins
    std::string error;             // the start of the error
    bool written;                  // the device's rows are in the store afterwards
  };
  const Case cases[] = {
      // A deferred foreign key is checked by COMMIT only.
      {"commit",
       {"create table commit_guard_parent (id integer primary key)",
        "create table commit_guard (p integer references commit_guard_parent (id) "
        "deferrable initially deferred)",
        "create trigger commit_guard_on_insert after insert on local_account "
        "begin insert into commit_guard values (1); end"},
       "",
       false},
      // Listed once it is written: after the commit case, which leaves none.
      {"mark",
       {"create trigger refuse_mark before insert on ldaped "
        "begin select raise(abort, 'mark refused'); end"},
       "tx.MarkLDAPed failed: ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!user_) {
      user_ = NewApp();
      ASSERT_TRUE(user_->FetchLDAPPublicKey(kUser, app_->KeyRingFingerprint()));
    }
    const auto before = DatabaseFiles();
    const size_t registered = Requests(server(), "create-ldap-device");
    auto created = CreateAsync();
    auto request = NextBindRequest();
    ASSERT_TRUE(request);
    // The creation waits for the DMA's answer and holds no transaction of its store.
    const std::string file = NewStoreFile(before);
    ExecIn(file, c.sql);
    ASSERT_TRUE(app_->LDAPBindResponse(kUser, request->SecureExchangeToken, setup_.Level2Secret));
    ASSERT_EQ(created.wait_for(20s), std::future_status::ready);
    ASSERT_FALSE(created.get());
    const std::string error = created.get().error().Text();
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    if (c.name == "commit") EXPECT_NE(error.find("FOREIGN KEY"), std::string::npos) << error;
    EXPECT_EQ(Requests(server(), "create-ldap-device"), registered + 1);

    // The object keeps the new device's session (and, once written, the account it opened).
    if (c.written) EXPECT_EQ(user_->Identifier(), kUser);
    auto session = user_->transporter().GetSessionToken();
    ASSERT_TRUE(session);
    EXPECT_EQ(util::Base64Std(session->view()), LdapSessionToken());
    EXPECT_FALSE(user_->LDAPed());
    ASSERT_TRUE(user_->Stop());
    user_.reset();

    auto fresh = NewApp();
    auto all = fresh->EnumerateLocalAccounts();
    EXPECT_EQ(std::count(all.begin(), all.end(), kUser), c.written ? 1 : 0);
    if (c.written) {
      ExecIn(file, {"drop trigger refuse_mark"});
      auto opened = fresh->StartUp(kUser);
      ASSERT_TRUE(opened) << opened.error().Text();
      EXPECT_TRUE(fresh->Ping());
      ASSERT_TRUE(fresh->Stop());
    }
  }
}

TEST_F(LDAPDeviceTest, FailuresLeaveNoAccount) {
  SetUpUser();
  // No "@": nothing is sent.
  auto plain = user_->CreateLDAPDevice({"plain", "localhost"}, "laptop",
                                       util::SecretBytes(kDirectoryPassword), "linux", "6.1", "");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(),
            "performExchangeKeys failed: getDMAKeyAndFingerprint failed: getDomain failed: "
            "Account identifier is not an email");
  EXPECT_EQ(Requests(server(), "start-exchange-keys"), 0u);

  // The front end does not answer: the server's time-out.
  auto unanswered = CreateAsync();
  ASSERT_TRUE(NextBindRequest());
  EndHolds();
  ASSERT_EQ(unanswered.wait_for(20s), std::future_status::ready);
  RestoreHolds();
  ASSERT_FALSE(unanswered.get());
  EXPECT_EQ(unanswered.get().error().Text(), "sendLDAPCredentials failed: exchange timed out");

  // No Ldap-Session-Token in the reply.
  Reshape no_token;
  no_token.remove_headers = {"Ldap-Session-Token"};
  server().AddFault("POST", "action/account/send-ldap-credentials", Fault::Reshaped(no_token));
  auto tokenless = CreateAsync();
  auto request = NextBindRequest();
  ASSERT_TRUE(request);
  ASSERT_TRUE(app_->LDAPBindResponse(kUser, request->SecureExchangeToken, setup_.Level2Secret));
  ASSERT_EQ(tokenless.wait_for(20s), std::future_status::ready);
  ASSERT_FALSE(tokenless.get());
  EXPECT_EQ(tokenless.get().error().Text(),
            "'Ldap-Session-Token' header not found in server response");
  EXPECT_FALSE(user_->LDAPed());
  EXPECT_EQ(Requests(server(), "create-ldap-device"), 0u);

  // Answered, but the reply or the device's registration is not right.
  Reshape one_part;
  one_part.keep_events = 1;
  Reshape three_parts;
  three_parts.append_events = {Bytes("x")};
  struct Case {
    std::string path;
    Fault fault;
    std::string error;
  };
  const Case cases[] = {
      {"action/account/send-ldap-credentials", Fault::Reshaped(one_part),
       "Invalid number of joined strings in bytes: 1"},
      {"action/account/send-ldap-credentials", Fault::Reshaped(three_parts),
       "Invalid number of joined strings in bytes: 3"},
      {"action/create-ldap-device", Fault::Answer(400, {{"Error-Message", "device refused"}}),
       "device refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    server().AddFault("POST", c.path, c.fault);
    auto failing = CreateAsync();
    auto asked = NextBindRequest();
    ASSERT_TRUE(asked);
    ASSERT_TRUE(app_->LDAPBindResponse(kUser, asked->SecureExchangeToken, setup_.Level2Secret));
    ASSERT_EQ(failing.wait_for(20s), std::future_status::ready);
    ASSERT_FALSE(failing.get());
    EXPECT_EQ(failing.get().error().Text(), c.error);
    EXPECT_FALSE(user_->LDAPed());
  }

  // A level-2 secret of 16 bytes (a front end that answers past LDAPBindResponse's check,
  // with the exchange's key): refused before anything is stored or registered.
  auto short_secret = CreateAsync();
  auto asked = NextBindRequest();
  ASSERT_TRUE(asked);
  auto key = app_->ldapSharedKeys().Get(asked->SecureExchangeToken);
  ASSERT_TRUE(key);
  auto posted = app_->transporter().ForegroundTask(
      {}, "POST",
      quorapphttp::ComputeAccountActionHTTPAddress("validate-ldap-credentials",
                                                   {{"key", {asked->SecureExchangeToken}}}),
      *(*key)->Encrypt(Bytes(16, 's')));
  ASSERT_TRUE(posted);
  quorapp::CloseBody(*posted);
  ASSERT_EQ(short_secret.wait_for(20s), std::future_status::ready);
  ASSERT_FALSE(short_secret.get());
  EXPECT_EQ(short_secret.get().error().Text(), "level-2 secret of 16 bytes, expected 32");
  EXPECT_EQ(Requests(server(), "create-ldap-device"), 1u);  // the refused one above only
  // Nothing is listed: the object and a fresh one find no account of user@corp.
  auto fresh = NewApp();
  auto all = fresh->EnumerateLocalAccounts();
  EXPECT_EQ(std::count(all.begin(), all.end(), kUser), 0);
}

}  // namespace
}  // namespace quor::apptesting
