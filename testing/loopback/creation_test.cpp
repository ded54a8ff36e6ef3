// Account creation at the loopback server: confirm-email and create-account as a client
// sends them (events made by BootstrapNewAccount on real client stores), what the server
// checks, and the reshaping outcome that later tests use for short and long replies.

#include "quorapp/client_backend/bootstrap/bootstrap.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/dbutil/dbutil.h"
#include "quorapp/storage/volatile/volatile.h"
#include "quorlib/events/bucket.h"
#include "quorlib/events/container/container.h"
#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/idtext.h"
#include "testing/loopback/loopback_fixture.h"
#include "testing/loopback/test_account.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <functional>

namespace quor::loopback {
namespace {

// Sent only when a session is started; the creation requests in these tests carry just the
// Session-Token.
const HeaderList kCreationBuild = {{"Build-Identifier", std::string(kBuildIdentifier)}};

// The three events a device sends to create account `name`, made on a fresh store.
struct NewAccount {
  // Holds the store for as long as the events, whose backend is a plain pointer to it.
  std::shared_ptr<client_backend::ClientBackend> store;
  std::vector<events::Event> events;  // server, account, key ring, device

  // The create-account body: a container of events 1 to 3.
  std::string Body(bool with_hint = false) const {
    container::Container c;
    // Starts at 1 to leave out the server event, which the client knows but does not send. Four
    // events thus give a container of three, in the order the server insists on.
    for (size_t i = 1; i < events.size(); ++i) c.EventBucket.push_back(events[i]);
    // The hint's content does not matter, since the server refuses a container with any hint at
    // all.
    if (with_hint) c.SetHint(events[0].Footer.Hash, Bytes(48, 'h'));
    return c.MarshalToBytes();
  }
};

class CreationTest : public LoopbackServerTest {
 protected:
  void SetUp() override {
    LoopbackServerTest::SetUp();
    http_ = std::make_unique<CurlClient>(ClientOptions());
  }

  // Each call uses a new store, key and token, so two calls with the same name give two different
  // accounts that compete for it.
  NewAccount Make(const std::string& name) {
    NewAccount a;
    auto storage = dbutil::FindStorageName();
    EXPECT_TRUE(storage);
    auto store = client_backend::ClientBackend::New(*storage, secrets_);
    EXPECT_TRUE(store) << store.error().Text();
    a.store = *store;
    auto key = signkeypair::New();
    Bytes token(32, '\0');
    randombytes_buf(token.data(), token.size());
    bootstrap::ClientBackendBootstrap adapter(*a.store);
    auto made = bootstrap::BootstrapNewAccount(adapter, name, "localhost", token, "laptop",
                                               "pw", "linux", "6.1", *key);
    EXPECT_TRUE(made) << made.error().Text();
    a.events = std::move(*made);
    for (events::Event& e : a.events) e.SetBackend(a.store.get());  // the adapter goes
    return a;
  }
  // A fresh session's header.
  HeaderList Session() {
    CurlReply started = http_->Send("GET", "action/start-new-session", kCreationBuild);
    EXPECT_EQ(started.status, 200);
    // The session token arrives as raw bytes in the body and goes back as Base64 in the header.
    return {{"Session-Token", util::Base64Std(started.body)}};
  }
  CurlReply Post(const HeaderList& session, const std::string& body, std::string query = "") {
    return http_->Send("POST", "action/create-account" + (query.empty() ? "" : "?" + query),
                       session, body);
  }

  StoreDirs dirs_;
  std::shared_ptr<storage::AccountSecretStorage> secrets_ = storage::volatilestorage::New();
  std::unique_ptr<CurlClient> http_;
};

// Follows one creation through its effects: the reply, the stored events, the session's new
// standing and the name being taken.
TEST_F(CreationTest, ACreatedAccountIsStoredAnsweredAndItsSessionAuthenticated) {
  NewAccount a = Make("carol");
  HeaderList session = Session();
  CurlReply r = Post(session, a.Body());
  ASSERT_EQ(r.status, 200) << r.First("Error-Message").value_or("");
  auto answer = events::UnmarshalEventBucket(r.body, nullptr);
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_EQ(answer->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // The indices are one apart because the made events begin with the server event and the reply
    // does not. The hashes still match although the server has added a hint and a time, so those
    // auxiliary fields lie outside what the hash covers.
    EXPECT_EQ((*answer)[i].Footer.Hash, a.events[i + 1].Footer.Hash);
    EXPECT_EQ((*answer)[i].Header.Auxiliary.ServerHint.size(), 48u);
    EXPECT_NE((*answer)[i].Header.Auxiliary.ServerCreationTime, 0u);
  }
  EXPECT_EQ(server().Events().size(), 3u);
  // The session is the new device's: an account action is served.
  CurlReply devices = http_->Send("GET", "devices", session);
  EXPECT_EQ(devices.status, 200);
  EXPECT_NE(devices.body.find("laptop"), std::string::npos);
  // The name is taken now, also for another account's events.
  EXPECT_EQ(Post(Session(), Make("carol").Body()).First("Error-Message"), "Username already taken");
}

// Separates violations, which are logged and answered with the "test server: " prefix, from
// refusals, which a real server could give and which are not logged.
TEST_F(CreationTest, WhatTheServerRefusesOrCallsAViolation) {
  struct Case {
    // Doubles as the user name when it contains no space; otherwise it is just a label and the
    // account is called "frank".
    std::string name;
    std::function<std::string(const NewAccount&)> body;
    std::string query;
    int status;
    std::string message;  // Error-Message
    bool violation;
  };
  auto plain = [](const NewAccount& a) { return a.Body(); };
  // The two e-mail cases fail for the same reason: no code was issued for either name, so the one
  // that sends "0000" is refused before any comparison with a stored code.
  const Case cases[] = {
      {"another query name", plain, "foo=1", 400, "test server: unexpected query name foo", true},
      {"a hint section", [](const NewAccount& a) { return a.Body(true); }, "", 400,
       "test server: server hints sent", true},
      {"two events",
       [](const NewAccount& a) {
         container::Container c;
         c.EventBucket = {a.events[1], a.events[2]};
         return c.MarshalToBytes();
       },
       "", 400, "test server: the events are not an account, its key ring and a device", true},
      {"dan@example.com", plain, "", 400, "Invalid email confirmation code", false},
      {"erin@example.com", plain, "emailconfirmcode=0000", 400, "Invalid email confirmation code",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "frank" can serve several cases because none of them creates an account, which the check
    // after the loop confirms.
    NewAccount a = Make(c.name.find(' ') == std::string::npos ? c.name : "frank");
    CurlReply r = Post(Session(), c.body(a), c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.First("Error-Message"), c.message);
    // The violations are taken in each round, so the count belongs to this case alone.
    EXPECT_EQ(server().TakeViolations().size(), c.violation ? 1u : 0u);
  }
  EXPECT_TRUE(server().Events().empty());
}

// The codes are requested on one session and spent on others: they are kept by user name, not by
// session.
TEST_F(CreationTest, AnEmailNameNeedsTheNewestCodeOnce) {
  HeaderList session = Session();
  auto confirm = [&](std::string query) {
    return http_->Send("GET", "action/confirm-email?" + query, session);
  };
  // The "%40" is decoded to "@" by the server's query parser, which is why the code is then found
  // under the plain address.
  EXPECT_EQ(confirm("server=localhost&username=gil%40example.com").status, 200);
  const std::string old_code = server().EmailCode("gil@example.com");
  EXPECT_EQ(confirm("server=localhost&username=gil%40example.com").status, 200);
  const std::string code = server().EmailCode("gil@example.com");
  ASSERT_FALSE(code.empty());
  // Two codes of eight random bytes are expected to differ; without that, the refusal of the old
  // one below would prove nothing.
  ASSERT_NE(code, old_code);

  NewAccount a = Make("gil@example.com");
  // This refusal comes before anything is stored or the newer code is spent, so the same body
  // succeeds with the newer code right after.
  EXPECT_EQ(Post(Session(), a.Body(), "emailconfirmcode=" + old_code).First("Error-Message"),
            "Invalid email confirmation code");
  EXPECT_EQ(Post(Session(), a.Body(), "emailconfirmcode=" + code).status, 200);

  // confirm-email: exactly server (this server's name) and username.
  CurlReply other = confirm("server=elsewhere&username=gil");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.First("Error-Message"), "Unknown server: elsewhere");
  EXPECT_EQ(confirm("server=localhost").status, 400);
  EXPECT_EQ(confirm("server=localhost&username=a&x=1").status, 400);
  // Only the last two requests count, one lacking the user name and one with the extra name "x".
  // The unknown server and the outdated code were refusals.
  EXPECT_EQ(server().TakeViolations().size(), 2u);
}

TEST(ReshapeTest, ABucketIsCutReplacedAndExtendedAndHeadersChanged) {
  const Reply real{200, {{"A", "1"}, {"B", "2"}, {"B", "3"}},
                   util::JoinStringToBeSigned({"e0", "e1", "e2"})};
  Reshape shape;
  shape.keep_events = 2;
  // Keeping two events leaves "e0" and "e1". Index 1 is then replaced by "x1", index 5 lies beyond
  // the end and has no effect, and "y" is put last.
  shape.replace_events = {{1, "x1"}, {5, "never"}};
  shape.append_events = {"y"};
  shape.remove_headers = {"A"};
  // Setting "B" replaces both of its earlier values with a single one, while "C", not there
  // before, is added.
  shape.set_headers = {{"B", "4"}, {"C", "5"}};
  Reply r = ApplyReshape(shape, real);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, util::JoinStringToBeSigned({"e0", "x1", "y"}));
  EXPECT_EQ(r.headers, (HeaderList{{"B", "4"}, {"C", "5"}}));

  // A body that is not a bucket stays; a header change still applies.
  Reply text{400, {{"Error-Message", "no"}}, "plain text"};
  // Keeping no events would empty a bucket, so the unchanged text shows that the event edits were
  // skipped and not merely without effect.
  Reply kept = ApplyReshape(Reshape{.keep_events = 0, .remove_headers = {"Error-Message"}}, text);
  EXPECT_EQ(kept.body, "plain text");
  EXPECT_TRUE(kept.headers.empty());
}

}  // namespace
}  // namespace quor::loopback
