// Identity operations of the application object against the loopback server: password and
// user-name changes with the rerun loop, profiles, account and device settings, peer
// key-ring verification and the peer queries. The peer is bob, who shares an organisation
// with alice.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/identity/verification.h"
#include "quorapp/construct/construct.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorapp/quorapphttp/transport/transporter.h"
#include "quorlib/config/config.h"
#include "quorlib/events/container/container.h"
#include "quorlib/events/device.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/peer_key_ring_verification.h"
#include "quorlib/events/profile.h"
#include "quorlib/quortime/quortime.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/reader.h"
#include "testing/app/app_fixture.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

namespace quor::apptesting {
namespace {

namespace kinds = events::kinds;
using loopback::Fault;

constexpr const char* kPassword = "correct horse";  // alice's and bob's

util::SecretBytes Secret(std::string_view s) { return util::SecretBytes(BytesView(s)); }

// Compares ids byte for byte; an empty list gives false.
template <class Row>
bool Lists(const quorapp::RowList<Row>& rows, BytesView id) {
  return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r->Id == id; });
}

std::string DatabaseDir() { return config::Get("QuorLocalDatabaseDir").value_or(""); }

// Opens alice's account in app_ with store_ as its store, and gives her a peer and a shared
// organisation before each test. Further objects go into others_, which keeps them alive until
// TearDown.
class IdentityOpsTest : public AppTest {
 protected:
  loopback::LoopbackOptions ServerOptions() const override { return ShortPolls(); }
  // A fatal assertion in a helper only leaves that helper, so SetUp asks HasFatalFailure after
  // each one and stops before it uses what was not made.
  void SetUp() override {
    AppTest::SetUp();
    OpenWithStore();
    if (HasFatalFailure()) return;
    // Alice meets bob and makes an organisation with him.
    MeetPeer("bob", bob_);
    if (HasFatalFailure()) return;
    auto org = app_->NewOrg("acme", {{bob_.seeded.KeyRing().Footer.Hash, 'm'}});
    ASSERT_TRUE(org) << org.error().Text();
  }
  void TearDown() override {
    // A non-fatal check, so that the objects are still taken down when the server has noted a
    // violation.
    EXPECT_TRUE(server().Violations().empty()) << ::testing::PrintToString(server().Violations());
    // The extra objects are released before the base class tears down what they were made with.
    for (auto& app : others_) app.reset();
    AppTest::TearDown();
  }

  // These ids come from the seeded events and do not follow later changes: after SetDeviceName,
  // AliceDevice still gives the old id, and DevicePubID of the object gives the new one.
  Bytes Alice() const { return alice_.seeded.Account().Footer.Hash; }
  Bytes AliceKeyRing() const { return alice_.seeded.KeyRing().Footer.Hash; }
  Bytes AliceDevice() const { return alice_.seeded.Device().Footer.Hash; }
  Bytes Bob() const { return bob_.seeded.Account().Footer.Hash; }
  Bytes BobKeyRing() const { return bob_.seeded.KeyRing().Footer.Hash; }

  // A second object with bob's account open, its notifier polling.
  std::shared_ptr<quorapp::quorAppImpl> OpenBob() {
    // A failed StartUp is recorded as a non-fatal failure and the object is returned all the same,
    // so a null check in the caller does not prove that the account opened.
    auto app = NewApp();
    auto opened = app->StartUp(bob_.id);
    EXPECT_TRUE(opened) << opened.error().Text();
    others_.push_back(app);
    return app;
  }
  // A second device of alice made on a new object, which stays open and polls.
  std::shared_ptr<quorapp::quorAppImpl> SecondAliceDevice(const std::string& username = "alice",
                                                          const char* password = kPassword) {
    // Goes through the user name and password rather than alice's local store, so its success also
    // shows that the server accepts both. Gives null on failure, and only an object that opened is
    // kept.
    auto app = NewApp();
    auto made = app->CreateLocalDevice({username, alice_.id.ServerURI}, "phone", Secret(password),
                                       "android", "14", "token");
    EXPECT_TRUE(made) << made.error().Text();
    if (!made) return nullptr;
    others_.push_back(app);
    return app;
  }

  // The logged requests of the account action `action`.
  std::vector<loopback::LoggedRequest> Requests(std::string_view action) {
    std::vector<loopback::LoggedRequest> out;
    // The leading slash and the full action make the suffix match exact: "set-profile" does not
    // pick up an action that merely ends in those letters.
    const std::string path = "/action/account/" + std::string(action);
    for (const auto& r : server().Log()) {
      // The query is cut off first, since a target such as
      // "/action/account/set-account-lock?lockType=0" would not end with the path. Without a "?"
      // find gives npos and substr keeps the whole target.
      const std::string target = r.target.substr(0, r.target.find('?'));
      if (target.ends_with(path)) out.push_back(r);
    }
    return out;
  }
  container::Container Body(const loopback::LoggedRequest& r) {
    util::BytesReader reader(r.body);
    auto parsed = container::Unmarshal(reader, nullptr);
    EXPECT_TRUE(parsed) << parsed.error().Text();
    // A body that does not parse fails the test but yields an empty container, so the caller's
    // checks run on without a crash.
    return parsed ? std::move(*parsed) : container::Container();
  }
  // Runs `sql` in a write of alice's store.
  void Exec(const std::string& sql) {
    // The assertions here leave only Exec itself; a test goes on after a failed statement and
    // would fail at a later check.
    auto tx = store_->StartWriteTransaction();
    ASSERT_TRUE(tx) << tx.error().Text();
    auto done = (*tx)->Exec(sql);
    ASSERT_TRUE(done) << done.error().Text();
    // Closing ends the write, so the change is in place before the test goes on to use the object.
    ASSERT_TRUE((*tx)->Close());
  }
  int64_t Count(const std::string& sql) {
    // The start value -1 keeps a query that fails from looking like a count of zero.
    int64_t n = -1;
    auto tx = store_->StartReadTransaction();
    EXPECT_TRUE((*tx)->QueryRow(sql).Scan({&n}));
    (void)(*tx)->Close();
    return n;
  }
  // The newest accepted event of `kind`.
  std::optional<events::Event> Accepted(std::string_view kind) {
    std::optional<events::Event> out;
    for (const events::Event& e : server().Events()) {
      // Each match replaces the one before, so the last in the server's order remains; the result
      // is empty if there is none.
      if (e.EventType() == kind) out = e;
    }
    return out;
  }

  LocalAccount bob_;
  // Holds a reference to each extra object, so that it goes on polling after the helper that made
  // it returns.
  std::vector<std::shared_ptr<quorapp::quorAppImpl>> others_;
};

// ---- password ----

TEST_F(IdentityOpsTest, ANewPasswordOpensTheAccountAndTheOldNoLonger) {
  // The counts are taken before the change, because SetUp has already stored events for the seeded
  // accounts, the meeting and the organisation.
  const size_t events_before = server().Events().size();
  const int64_t accounts_before = Count("select count(*) from account");
  auto changed = app_->ChangePassword(Secret("battery staple"));
  ASSERT_TRUE(changed) << changed.error().Text();
  auto sent = Requests("update-top-level-secrets");
  ASSERT_EQ(sent.size(), 1u);
  // The event travels in the request only; the server's event list keeps its length.
  EXPECT_EQ(Body(sent[0]).EventBucket.size(), 1u);
  // Nothing new is stored, here or at the server; the account row is unchanged.
  EXPECT_EQ(server().Events().size(), events_before);
  EXPECT_EQ(Count("select count(*) from account"), accounts_before);
  auto row = store_->GetLocalAccountRow();
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)->Email, "alice");
  EXPECT_EQ((*row)->Id, Alice());

  // A fresh object holds no secrets of alice, so it depends on the password given here. The old
  // one must fail, and the new one must open a device below.
  auto refused = NewApp();
  auto old = refused->CreateLocalDevice(alice_.id, "phone", Secret(kPassword), "android", "14", "");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Text(), "Invalid username or password");
  EXPECT_TRUE(SecondAliceDevice("alice", "battery staple"));
}

TEST_F(IdentityOpsTest, AFailedPasswordChangeSaysWhy) {
  server().AddFault("POST", "action/account/update-top-level-secrets",
                    Fault::Answer(400, {{"Error-Message", "Password refused"}}));
  auto refused = app_->ChangePassword(Secret("battery staple"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Password refused");

  // Without its level-2 secret the store cannot wrap it; nothing is sent.
  auto* removable = dynamic_cast<storage::RemovableSecretStorage*>(secrets_.get());
  // The cast gives null if the fixture's storage cannot remove secrets, and the test must stop
  // before it uses the pointer.
  ASSERT_NE(removable, nullptr);
  ASSERT_TRUE(removable->RemoveLevel2Secret(alice_.storage_name));
  // Counted after the refused change, so the comparison at the end covers the second call alone.
  const size_t sent = Requests("update-top-level-secrets").size();
  auto failed = app_->ChangePassword(Secret("battery staple"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("backend.RewrapSecrets failed: "))
      << failed.error().Text();
  EXPECT_EQ(Requests("update-top-level-secrets").size(), sent);
}

// ---- user name ----

TEST_F(IdentityOpsTest, AUserNameChangeRenamesTheAccountEverywhere) {
  // Bob's object opens before the rename, so that his store first learns the old name and then has
  // to take the new one from a poll.
  auto bob = OpenBob();
  ASSERT_TRUE(bob);
  // Bob knows alice under her first name once his poll has her.
  ASSERT_TRUE(testing::Eventually([&] { return bool(bob->GetPeerAccountDataFromEmail("alice")); }));

  auto changed = app_->ChangeUsername("alice2", Secret(kPassword), "");
  ASSERT_TRUE(changed) << changed.error().Text();
  auto sent = Requests("change-username");
  ASSERT_EQ(sent.size(), 1u);
  // The proof is made with the old name; no code travels for a name without "@".
  ASSERT_EQ(sent[0].query.size(), 3u);
  EXPECT_EQ(sent[0].query[2], (std::pair<std::string, std::string>{"username", "alice"}));
  // One event more than a password change sends: the bucket of that request holds a single one.
  EXPECT_EQ(Body(sent[0]).EventBucket.size(), 2u);

  EXPECT_EQ(app_->Identifier().Username, "alice2");
  auto row = store_->GetLocalAccountRow();
  ASSERT_TRUE(row);
  // The account row keeps the first name for good; the current one lives in the profile item
  // "username", which is checked next.
  EXPECT_EQ((*row)->Email, "alice");
  // The profile row keeps the event's client time.
  auto profile = Accepted(kinds::EventPartProfile);
  ASSERT_TRUE(profile);
  auto rows = app_->EnumerateProfiles("username");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]->Id, profile->Footer.Hash);
  EXPECT_EQ((*rows)[0]->Creation_time, profile->Header.ClientCreationTime);
  // The two times must differ, or the check above could not tell the client's time from the
  // server's.
  EXPECT_NE(profile->Header.ClientCreationTime, profile->Header.Auxiliary.ServerCreationTime);

  // The own queries find the new name and no longer the old one.
  auto found = app_->GetPeerAccountDataFromEmail("alice2");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ((*found)->Id, Alice());
  // This lookup matches by the current name but returns the stored row, which has the first name.
  // GetAccountFromID, tested further down, fills in the current name instead.
  EXPECT_EQ((*found)->Email, "alice");
  auto old = app_->GetPeerAccountDataFromEmail("alice");
  // No match is an error and not an empty result; the text gives the number found.
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Text(), "GetPeerAccountDataFromEmail failed: Got 0 peers for the username alice");

  // Bob finds her under the new name after his poll.
  ASSERT_TRUE(testing::Eventually([&] {
    // The lookup returns an error until the poll has brought the event, so the result is tested
    // before it is read.
    auto peer = bob->GetPeerAccountDataFromEmail("alice2");
    return peer && (*peer)->Id == Alice();
  }));
  // A new device opens the account with the new name and the password.
  auto second = SecondAliceDevice("alice2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Identifier().Username, "alice2");
  EXPECT_EQ(second->AccountPubID(), Alice());
}

TEST_F(IdentityOpsTest, AnEmailAddressNeedsItsConfirmationCode) {
  auto refused = app_->ChangeUsername("alice@example.test", Secret(kPassword), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "you must have a confirmation code for email address: alice@example.test");
  // The refusal comes from the object itself: a name with "@" and no code never becomes a request.
  EXPECT_TRUE(Requests("change-username").empty());

  auto confirm = app_->ConfirmEmail({"alice@example.test", alice_.id.ServerURI});
  ASSERT_TRUE(confirm) << confirm.error().Text();
  // Read from the loopback server, which keeps the code it made for the address.
  const std::string code = server().EmailCode("alice@example.test");
  ASSERT_FALSE(code.empty());
  auto changed = app_->ChangeUsername("alice@example.test", Secret(kPassword), code);
  ASSERT_TRUE(changed) << changed.error().Text();
  auto sent = Requests("change-username");
  ASSERT_EQ(sent.size(), 1u);
  // One entry more than the three of a plain name. The code takes index 2, where the user name
  // stands when no code is sent.
  ASSERT_EQ(sent[0].query.size(), 4u);
  EXPECT_EQ(sent[0].query[2], (std::pair<std::string, std::string>{"emailconfirmcode", code}));
  EXPECT_EQ(app_->Identifier().Username, "alice@example.test");
}

TEST_F(IdentityOpsTest, AUserNameChangeRunsAgainWhileTheSessionChanges) {
  struct Case {
    const char* name;
    int renewals;  // runs answered 409 first (the session renewed, the proof then stale)
    std::optional<Fault> refusal;
    size_t runs;
    std::string error;
  };
  // The first run plus five retries, logged as 0/4 to 4/4, make at most six runs. With six
  // renewals the sixth run fails too and its error is returned. With two renewals the third run
  // succeeds. A refusal in an unchanged session is not retried, so it makes one run.
  const Case cases[] = {
      {"session renewed on every run", 6, std::nullopt, 6, "Invalid username or password"},
      {"session renewed twice", 2, std::nullopt, 3, ""},
      {"refused, same session", 0, Fault::Answer(400, {{"Error-Message", "Name refused"}}), 1,
       "Name refused"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may leave scripted answers unused, and they would otherwise meet the requests of the
    // next one.
    server().ClearFaults();
    for (int i = 0; i < c.renewals; ++i) {
      server().AddFault("POST", "action/account/change-username", Fault::Answer(409, {}, "invalid session"));
      // The resend after the renewal reaches the handler, which refuses the stale proof.
      server().AddFault("POST", "action/account/change-username", Fault::Delay(std::chrono::milliseconds(0)));
    }
    if (c.refusal) server().AddFault("POST", "action/account/change-username", *c.refusal);
    // The log grows over the whole test, so each case counts only the requests after this point.
    const size_t before = Requests("change-username").size();
    testing::LogCapture log(testing::CaptureSink::Form::kBody);
    // Each case asks for a new name ("alice-1", "alice-2", "alice-3"), so a success in one cannot
    // clash with the next.
    const std::string name = "alice-" + std::to_string(++n);
    auto result = app_->ChangeUsername(name, Secret(kPassword), "");
    const auto sent = Requests("change-username");
    size_t runs = 0;
    // A run is a scripted refusal (the 409 or the 400) or the request that succeeds.
    for (size_t i = before; i < sent.size(); ++i) {
      // A renewed run can log two requests, the scripted 409 and its resend. The resend is refused
      // by the handler itself, has neither the "reply" mark nor status 200, and so is not counted
      // twice.
      runs += sent[i].fault == "reply" || sent[i].status == 200 ? 1 : 0;
    }
    EXPECT_EQ(runs, c.runs);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().Text();
      EXPECT_EQ(app_->Identifier().Username, name);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Text(), c.error);
    }
    if (c.renewals > 0) {
      // The counter in the message starts at zero, so the first retry reads 0/4.
      EXPECT_TRUE(log.sink().Contains("ChangeUsername: token changes while running the request, retrying: 0/4"));
    }
    if (c.renewals == 6) {
      EXPECT_TRUE(log.sink().Contains("retrying: 4/4"));
      EXPECT_FALSE(log.sink().Contains("retrying: 5/4"));
    }
  }
  // A name another account holds: the server's refusal, one run.
  server().ClearFaults();
  // The name is refused while the session stays the same, so exactly one more request is expected.
  const size_t before_taken = Requests("change-username").size();
  auto taken = app_->ChangeUsername("bob", Secret(kPassword), "");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), "Username already taken");
  EXPECT_EQ(Requests("change-username").size(), before_taken + 1);

  // Without a session nothing runs: an object that cannot reach its server.
  config::Set("QuorServPort", "", "1");
  auto fresh = NewApp();
  auto no_session = fresh->ChangeUsername("carl", Secret(kPassword), "");
  // The port is put back before the assertions, as a failed one leaves the test at once and would
  // leave the wrong port in the process-wide setting.
  config::Set("QuorServPort", "", std::to_string(server().Port()));
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().Text(), "GetSessionToken() failed: not in session");
}

// ---- profiles ----

// A process clock whose every read is later than the one before, so that two events made
// in one millisecond still follow each other.
quortime::Clock RisingClock() {
  // Shared through the pointer, so copies of the returned clock go on from one common last value.
  auto last = std::make_shared<std::atomic<int64_t>>(0);
  return [last] {
    const int64_t real = quortime::MillisecondsSinceUnix(quortime::SystemNow());
    int64_t prev = last->load();
    // Three reads within millisecond 1000 give 1000, 1001 and 1002. If another thread stores
    // first, the exchange reloads prev and the value is worked out again, so no two reads return
    // the same time.
    int64_t next = std::max(real, prev + 1);
    while (!last->compare_exchange_weak(prev, next)) next = std::max(real, prev + 1);
    return quortime::FromMillisecondsSinceUnix(next);
  };
}

TEST_F(IdentityOpsTest, ProfileItemsAreSetReadAndListed) {
  // The two "color" changes below can fall into one millisecond; distinct times settle that "blue"
  // is the later one.
  quortime::ScopedNowForTest rising(RisingClock());
  ASSERT_TRUE(app_->SetProfile("color", "red"));
  ASSERT_TRUE(app_->SetProfile("color", "blue"));
  auto color = app_->GetProfile("color");
  ASSERT_TRUE(color) << color.error().Text();
  EXPECT_EQ(*color, "blue");
  // The own account read by its id must agree with GetProfile, which takes no id.
  auto same = app_->GetUserProfile(Alice(), "color");
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(*same, "blue");
  EXPECT_EQ(Requests("set-profile").size(), 2u);

  auto missing = app_->GetProfile("shoe");
  // An item that was never set is an error here, whereas the listing calls below return an empty
  // list.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "GetProfile profile item shoe not found for account " + util::HexLower(Alice()));

  // The item "username" is not set here: nothing is sent.
  auto renamed = app_->SetProfile("username", "mallory");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().Text(), "SetProfile: the item username is changed with ChangeUsername");
  // Still the two "color" requests from above.
  EXPECT_EQ(Requests("set-profile").size(), 2u);
  EXPECT_EQ(app_->Identifier().Username, "alice");

  // Bob's item reaches alice through her poll.
  auto bob = OpenBob();
  ASSERT_TRUE(bob);
  ASSERT_TRUE(bob->SetProfile("color", "green"));
  ASSERT_TRUE(testing::Eventually([&] {
    auto rows = app_->EnumerateProfiles("color");
    // One row for each account and not one for each change: alice set the item twice, yet "blue"
    // and bob's "green" make two rows.
    return rows && rows->size() == 2;
  }));
  auto rows = app_->EnumerateProfiles("color");
  ASSERT_TRUE(rows);
  std::set<Bytes> authors;
  for (const auto& r : *rows) authors.insert(r->Author);
  EXPECT_EQ(authors, (std::set<Bytes>{Alice(), Bob()}));

  auto none = app_->GetPeerProfiles("shoe", 0);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->Profiles.empty());
  // With no rows there is no newest time, and the field is zero.
  EXPECT_EQ(none->NewestCreationTime, 0u);
  auto all = app_->GetPeerProfiles("color", 0);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->Profiles.size(), 2u);
  // Starts at the largest value so that the first row replaces it.
  uint64_t oldest = UINT64_MAX;
  for (const auto& r : all->Profiles) oldest = std::min(oldest, r->Creation_time);
  EXPECT_EQ(all->NewestCreationTime,
            std::max(all->Profiles[0]->Creation_time, all->Profiles[1]->Creation_time));
  // A row created at `since` is left out.
  auto later = app_->GetPeerProfiles("color", oldest);
  ASSERT_TRUE(later);
  ASSERT_EQ(later->Profiles.size(), 1u);
  // The newest time is that of the rows returned, and the newer row is still among them.
  EXPECT_EQ(later->NewestCreationTime, all->NewestCreationTime);
  auto newest = app_->GetPeerProfiles("color", all->NewestCreationTime);
  ASSERT_TRUE(newest);
  EXPECT_TRUE(newest->Profiles.empty());
  // The time falls back to 0 when nothing is newer. A caller that polls with this value must keep
  // its previous one then, since 0 lists every row again.
  EXPECT_EQ(newest->NewestCreationTime, 0u);
}

// A pause while a change is at the server lets the request finish: the server has made the
// change, so the caller gets its success and the store holds it.
TEST_F(IdentityOpsTest, APauseLetsAChangeInFlightFinish) {
  using namespace std::chrono_literals;
  server().AddFault("POST", "action/account/set-profile", Fault::Hold());
  // SetProfile blocks while the server holds the request, so it needs a task of its own.
  auto set =
      std::async(std::launch::async, [&] { return app_->SetProfile("status", Bytes("away")); });
  // Pause must find the change already at the server, otherwise the test would cover a request
  // that had not been sent.
  ASSERT_TRUE(server().WaitForHeldRequests(1));
  ::quor::testing::LogCapture log(::quor::testing::CaptureSink::Form::kBody);
  // Pause waits for the running request, which ends only after ReleaseHeld below; called on this
  // thread it would block the test for good.
  std::thread pausing([&] { app_->Pause(); });
  // The transporter's pause signal is closed while the server holds the request.
  EXPECT_TRUE(
      testing::Eventually([&] { return log.sink().Count("debug: Pause: waiting...") == 1; }));
  server().ReleaseHeld();
  // The result is kept and asserted only after the join, because destroying a thread that is still
  // joinable ends the process.
  const bool done = set.wait_for(30s) == std::future_status::ready;
  pausing.join();
  ASSERT_TRUE(done);
  auto result = set.get();
  EXPECT_TRUE(result) << result.error().Text();
  // The object leaves its pause before the stored value is read back.
  app_->Resume();
  auto stored = app_->GetProfile("status");
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(*stored, Bytes("away"));
}

TEST_F(IdentityOpsTest, TheServerRefusesAUsernameItemOutsideTheNameChange) {
  // What a client without the facade's check would send.
  auto event = construct::ProfileEvent(*store_, "username", "mallory");
  ASSERT_TRUE(event);
  transport::HTTPTaskArgs args;
  args.API = "set-profile";
  args.Method = "POST";
  // The arguments hold a plain pointer to the event, which therefore has to live until the task
  // has returned.
  args.Event = &*event;
  args.Backend = store_.get();
  auto reply = app_->transporter().NewForegroundTask(args);
  // A refusal by the server still arrives as a reply; only the status code and the header below
  // tell that it was refused.
  ASSERT_TRUE(reply) << reply.error().Text();
  // The body can be null, and one that is present is closed here since the test reads only status
  // and headers.
  if (reply->Body) (void)reply->Body->Close();
  EXPECT_EQ(reply->StatusCode, 400);
  EXPECT_EQ(reply->Headers["Error-Message"],
            std::vector<std::string>{"username is changed with change-username"});
  EXPECT_EQ(app_->Identifier().Username, "alice");
}

// ---- account and device settings ----

TEST_F(IdentityOpsTest, SettingsSendWhatTheServerExpects) {
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    const char* action;
    std::function<void(const loopback::LoggedRequest&)> check;
  };
  auto json = [&](const loopback::LoggedRequest& r, const char* entry) {
    nlohmann::json j;
    // The entry has to be present even where its value is null, so a missing "ClearPreferences"
    // fails here and does not pass as null.
    EXPECT_TRUE(Body(r).GetJSON(entry, j)) << entry;
    return j;
  };
  auto authorized = [&](const loopback::LoggedRequest& r) { return Body(r).GetBytes("Authorized").first; };
  const Bytes device = AliceDevice();
  // The order matters for the checks after the loop. Deauthorizing comes before authorizing, so
  // the device ends up authorized with both times set. The preferences case with two empty values
  // must leave "theme" as it is, and "tok:1" is the last token sent.
  const Case cases[] = {
      {"lock type 0", [&] { return app_->SetAccountLock(alice_.id, 0); }, "set-account-lock",
       [](const loopback::LoggedRequest& r) {
         EXPECT_EQ(r.query, (loopback::QueryList{{"lockType", "0"}, {"username", "alice"}}));
         EXPECT_TRUE(r.body.empty());
       }},
      {"preferences, no clear list",
       [&] { return app_->SetAccountPreferences({{"theme", "dark"}}, std::nullopt); },
       "set-account-preferences",
       [&](const loopback::LoggedRequest& r) {
         EXPECT_EQ(json(r, "SetPreferences"), (nlohmann::json{{"theme", "dark"}}));
         // No list is sent as JSON null, while the empty list in the next case is sent as [], so
         // the two stay distinct for the server.
         EXPECT_TRUE(json(r, "ClearPreferences").is_null());
       }},
      {"preferences, empty clear list",
       [&] { return app_->SetAccountPreferences({}, std::vector<std::string>{}); },
       "set-account-preferences",
       [&](const loopback::LoggedRequest& r) {
         EXPECT_EQ(json(r, "SetPreferences"), nlohmann::json::object());
         EXPECT_EQ(json(r, "ClearPreferences"), nlohmann::json::array());
       }},
      {"deauthorized", [&] { return app_->SetDeviceAuthorized(device, false); },
       "set-device-authorized",
       [&](const loopback::LoggedRequest& r) {
         EXPECT_EQ(Body(r).GetBytes("DeviceHashID").first, device);
         // The flag is a single byte, 0 or 1; the count is spelled out because a zero byte in a
         // string literal would end the text.
         EXPECT_EQ(authorized(r), Bytes(1, '\0'));
       }},
      {"authorized", [&] { return app_->SetDeviceAuthorized(device, true); },
       "set-device-authorized",
       [&](const loopback::LoggedRequest& r) { EXPECT_EQ(authorized(r), Bytes(1, '\1')); }},
      {"empty notify token", [&] { return app_->SetDeviceNotifyToken(""); },
       "set-device-notify-token",
       [](const loopback::LoggedRequest& r) { EXPECT_TRUE(r.body.empty()); }},
      {"notify token", [&] { return app_->SetDeviceNotifyToken("tok:1"); },
       "set-device-notify-token",
       [](const loopback::LoggedRequest& r) { EXPECT_EQ(r.body, "tok:1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted per action, since several cases share one and the log keeps the earlier requests.
    const size_t before = Requests(c.action).size();
    auto done = c.call();
    ASSERT_TRUE(done) << done.error().Text();
    auto sent = Requests(c.action);
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().status, 200);
    c.check(sent.back());
  }
  // The server's device list shows the last token and both times.
  auto devices = app_->GetDevices();
  ASSERT_TRUE(devices) << devices.error().Text();
  // Alice has only the seeded device in this test, so index 0 is hers.
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].NotifyToken, "tok:1");
  EXPECT_NE((*devices)[0].DeauthorizedTime, 0u);
  EXPECT_NE((*devices)[0].ReauthorizedTime, 0u);
  // The next poll stores the preferences.
  ASSERT_TRUE(testing::Eventually([&] {
    auto prefs = app_->AccountPreferences();
    // The request itself does not update the store, so the value is awaited and not read once.
    return prefs && *prefs == quorapp::StringMap{{"theme", "dark"}};
  }));
}

TEST_F(IdentityOpsTest, SettingsRefusedByTheServerSayWhy) {
  struct Case {
    const char* name;
    const char* path;
    Fault fault;
    std::function<Result<void>()> call;
    std::string error;
  };
  // A 400 shows the server's "Error-Message" if there is one, and "Server Error" if not. For a 404
  // the wording depends on the operation, which is why two of them are listed.
  const Case cases[] = {
      {"authorized, 404", "action/account/set-device-authorized", Fault::Answer(404),
       [&] { return app_->SetDeviceAuthorized(AliceDevice(), true); },
       "unknown HTTP response (404) 404 Not Found"},
      {"authorized, 400", "action/account/set-device-authorized",
       Fault::Answer(400, {{"Error-Message", "No such device"}}),
       [&] { return app_->SetDeviceAuthorized(AliceDevice(), true); }, "No such device"},
      {"lock, 404", "action/account/set-account-lock", Fault::Answer(404),
       [&] { return app_->SetAccountLock(alice_.id, 2); }, "not implemented HTTPResponse: (404)"},
      {"notify token, 400", "action/account/set-device-notify-token", Fault::Answer(400),
       [&] { return app_->SetDeviceNotifyToken("t"); }, "Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().AddFault("POST", c.path, c.fault);
    auto done = c.call();
    ASSERT_FALSE(done);
    // Only the start is compared, as further text may follow the part named in the table.
    EXPECT_TRUE(done.error().Text().starts_with(c.error)) << done.error().Text();
  }
}

TEST_F(IdentityOpsTest, ADeauthorizedDeviceCannotStart) {
  auto second = SecondAliceDevice();
  ASSERT_TRUE(second);
  // Read while the device's object is still running; Stop comes next.
  const Bytes second_device = second->DevicePubID();
  ASSERT_TRUE(second->Stop());
  ASSERT_TRUE(app_->SetDeviceAuthorized(second_device, false));
  // app_ stops only now because it had to send the deauthorization itself.
  ASSERT_TRUE(app_->Stop());
  // Only the second device's database is left to open.
  std::filesystem::remove(std::filesystem::path(DatabaseDir()) /
                          ("account_" + alice_.storage_name + ".sqlite"));
  auto again = NewApp();
  others_.push_back(again);
  auto started = again->StartUp(alice_.id);
  // Starting succeeds, since the local store opens normally. The refusal appears with the first
  // request that needs a session.
  ASSERT_TRUE(started) << started.error().Text();
  auto refused = again->Ping();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("This device is deauthorized"), std::string::npos)
      << refused.error().Text();
}

// ---- device name ----

TEST_F(IdentityOpsTest, ANewDeviceNameGivesTheDeviceANewID) {
  // Read markers of this device and of another one.
  Exec("insert into channel_hwm (id, parent, device, message, creation_time, unread_count) "
       "values (x'01', x'02', x'" + util::HexLower(AliceDevice()) + "', x'03', 1, 0), "
       "(x'04', x'02', x'0505', x'03', 1, 0)");
  // The new name makes a new device event, whose hash becomes the id. What refers to the old id
  // has to follow: the object, the local device row and this device's read markers.
  auto renamed = app_->SetDeviceName("work laptop");
  ASSERT_TRUE(renamed) << renamed.error().Text();
  auto device = Accepted(kinds::EventPartDevice);
  ASSERT_TRUE(device);
  ASSERT_NE(device->Footer.Hash, AliceDevice());
  EXPECT_EQ(device->As<events::EventPartDevice>()->DeviceName, "work laptop");
  EXPECT_EQ(device->Header.ParentHash, Alice());
  // The key pair is kept: the renamed device has the same public key under a different id.
  EXPECT_EQ(device->As<events::EventPartDevice>()->AuthPubKey,
            alice_.seeded.Device().As<events::EventPartDevice>()->AuthPubKey);

  // Only the key ring's and the account's hints went with it.
  auto sent = Requests("set-device-name");
  ASSERT_EQ(sent.size(), 1u);
  const container::Container body = Body(sent[0]);
  // Copied into an ordered map, so the comparison does not depend on the order in which the hints
  // were sent.
  std::map<Bytes, Bytes> hints(body.ServerHints.entries().begin(), body.ServerHints.entries().end());
  EXPECT_EQ(hints, (std::map<Bytes, Bytes>{
                       {AliceKeyRing(), alice_.seeded.KeyRing().Header.Auxiliary.ServerHint},
                       {Alice(), alice_.seeded.Account().Header.Auxiliary.ServerHint}}));

  EXPECT_EQ(app_->DevicePubID(), device->Footer.Hash);
  EXPECT_EQ(Count("select count(*) from local_device where name = 'work laptop' and id = x'" +
                  util::HexLower(device->Footer.Hash) + "'"),
            1);
  // The marker that named the old id now names the new one; the row of device x'0505' must stay
  // untouched.
  EXPECT_EQ(Count("select count(*) from channel_hwm where id = x'01' and device = x'" +
                  util::HexLower(device->Footer.Hash) + "'"),
            1);
  EXPECT_EQ(Count("select count(*) from channel_hwm where id = x'04' and device = x'0505'"), 1);

  // A new start authenticates under the new id.
  ASSERT_TRUE(app_->Stop());
  auto again = NewApp();
  ASSERT_TRUE(again->StartUp(alice_.id));
  ASSERT_TRUE(again->Ping());
  bool authenticated = false;
  for (const auto& r : server().Log()) {
    // All three conditions have to hold for one request, because the log also contains earlier
    // authentications under the old id.
    authenticated |= r.target.find("authenticate-device") != std::string::npos &&
                     r.status == 200 && r.device == device->Footer.Hash;
  }
  EXPECT_TRUE(authenticated);
  others_.push_back(again);
}

TEST_F(IdentityOpsTest, ADeviceNameChangeThatCannotStartSendsNothing) {
  // Before any session.
  config::Set("QuorServPort", "", "1");
  auto fresh = NewApp();
  auto no_session = fresh->SetDeviceName("x");
  // Restored before the assertions, so that an early exit does not leave the unusable port behind.
  config::Set("QuorServPort", "", std::to_string(server().Port()));
  ASSERT_FALSE(no_session);
  // The text comes from quorAppImpl::GetDevices: the change asks for the device list first and
  // passes its error on unchanged.
  EXPECT_EQ(no_session.error().Text(), "GetDevices: no session");

  // A device list without this device.
  server().AddFault("GET", "devices", Fault::Answer(200, {{"Content-Type", "application/json"}}, "[]"));
  auto unknown = app_->SetDeviceName("x");
  ASSERT_FALSE(unknown);
  // The list was fetched but does not contain the own id, so the change ends before its request.
  EXPECT_EQ(unknown.error().Text(), "unknown device " + util::HexLower(AliceDevice()));
  EXPECT_TRUE(Requests("set-device-name").empty());
}

TEST_F(IdentityOpsTest, AFailedMarkerUpdateKeepsTheNewIDAndOneReply) {
  Exec("create trigger fail_hwm before update on channel_hwm "
       "begin select raise(abort, 'marker update refused'); end");
  // SQLite runs this trigger once for each updated row, so without a marker of this device it
  // would never fire and the change would succeed.
  Exec("insert into channel_hwm (id, parent, device, message, creation_time, unread_count) "
       "values (x'01', x'02', x'" + util::HexLower(AliceDevice()) + "', x'03', 1, 0)");
  // The server has accepted the new device by the time the local update fails, so the call returns
  // an error although the change stands there.
  auto renamed = app_->SetDeviceName("work laptop");
  ASSERT_FALSE(renamed);
  EXPECT_NE(renamed.error().Text().find("marker update refused"), std::string::npos)
      << renamed.error().Text();
  auto device = Accepted(kinds::EventPartDevice);
  ASSERT_TRUE(device);
  // The object must follow the server and not its failed local write, or its later requests would
  // name an id the server has replaced.
  EXPECT_EQ(app_->DevicePubID(), device->Footer.Hash);
  // Later requests of the account still run.
  EXPECT_TRUE(app_->Ping());
  EXPECT_TRUE(app_->SetDeviceNotifyToken("t"));
}

// The server forgets the session after a change of what the device proof names: the
// renewed session is proven under the new device id and the new user name, without a
// restart of the account.
TEST_F(IdentityOpsTest, ARenewedSessionIsProvenUnderTheNewDeviceIdAndUserName) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::function<Result<void>()> change;
    std::string username;
  };
  // The cases build on each other in one account: the second starts with the device already
  // renamed, and the first still expects the old user name.
  const Case cases[] = {
      {"device name", [&] { return app_->SetDeviceName("work laptop"); }, "alice"},
      {"user name", [&] { return app_->ChangeUsername("alice2", Secret(kPassword), ""); },
       "alice2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = c.change();
    ASSERT_TRUE(changed) << changed.error().Text();
    // Marks where to start reading, so that authentications from before the sessions were dropped
    // are not counted.
    const size_t logged = server().Log().size();
    // The next request meets 409 "invalid session"; the object opens and proves a new one.
    server().InvalidateAllSessions();
    // Runs in its own task because the request may wait on clock_, which this thread has to move
    // forward.
    auto ping = std::async(std::launch::async, [&] { return app_->Ping(); });
    // A request that meets the renewal another one began (a poll's refusal, or the
    // server's own forgetting after the change) waits a retry's time on the clock.
    for (const auto limit = std::chrono::steady_clock::now() + 30s;
         ping.wait_for(20ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < limit;) {
      // Each round gives the request 20 ms of real time and then moves the test clock by 3 s. The
      // 30 s limit is real time and keeps the loop from running for ever.
      clock_->Advance(3s);
    }
    if (ping.wait_for(0s) != std::future_status::ready) {
      ADD_FAILURE() << "no request runs after the renewal";
      // Stopping comes before the wait, since the future would otherwise block on a request that
      // nothing ends.
      EXPECT_TRUE(app_->Stop());  // the waiting request ends with the object
      ping.wait();
      return;
    }
    auto pinged = ping.get();
    ASSERT_TRUE(pinged) << pinged.error().Text();
    const std::vector<loopback::LoggedRequest> log = server().Log();
    size_t proven = 0, refused = 0;
    for (size_t i = logged; i < log.size(); ++i) {
      const loopback::LoggedRequest& r = log[i];
      if (r.target.find("authenticate-device") == std::string::npos) continue;
      // 409: sent in a session another request had renewed meanwhile; the proof was not
      // looked at.
      if (r.status == 409) continue;
      if (r.status != 200) {
        // Another status means that the proof itself was turned down, as one made with the old id
        // or name would be.
        ++refused;
        continue;
      }
      ++proven;
      EXPECT_EQ(r.device, app_->DevicePubID());
      // The name is compared with the one the case sets, the device with the object's current id,
      // so a factory built before the change fails here.
      EXPECT_EQ(nlohmann::json::parse(r.body).at("username"), c.username);
    }
    // Not an exact number, because polls can renew the session as well; at least one proof must
    // have been accepted.
    EXPECT_GE(proven, 1u);
    EXPECT_EQ(refused, 0u);
  }
}

// ---- verification ----

TEST(VerificationHashTest, KnownVector) {
  // Pins the result to a fixed value of 20 bytes. A change in how name, server and key-ring hash
  // are combined would still let two equal builds agree with each other, but it fails here.
  auto hash = quorapp::hashAccount("abc", "h", Bytes(32, '\0'));
  ASSERT_TRUE(hash);
  EXPECT_EQ(util::HexLower(*hash), "c1c465ef61c6a2ec02132529da214e632fd8636d");
}

TEST_F(IdentityOpsTest, APeerVerificationHashMatchesOnlyExactly) {
  auto own = app_->VerificationHash();
  ASSERT_TRUE(own);
  // Ties the object's own hash to the same function, with "localhost" as the server name, so that
  // a peer can compute it from the name and key ring.
  EXPECT_EQ(*own, *quorapp::hashAccount("alice", "localhost", AliceKeyRing()));

  const Bytes good = *quorapp::hashAccount("bob", "localhost", BobKeyRing());
  Bytes last_changed = good;
  // Flips one bit in the last byte, so a comparison that stops early would wrongly match.
  last_changed.back() ^= 1;
  struct Case {
    const char* name;
    std::string username;
    Bytes provided;
    bool match;
  };
  // The 19-byte value is a true prefix and the 21-byte value a true extension of the right hash,
  // so a comparison over the shorter length would accept both. "Bob" shows that names are not
  // folded to one case.
  const Case cases[] = {
      {"exact", "bob", good, true},
      {"19 bytes", "bob", good.substr(0, 19), false},
      {"21 bytes", "bob", good + "x", false},
      {"last byte changed", "bob", last_changed, false},
      {"name in another case", "Bob", good, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto match = app_->PeerVerificationHash(c.username, BobKeyRing(), c.provided);
    // A mismatch is a successful answer of false and not an error.
    ASSERT_TRUE(match) << match.error().Text();
    EXPECT_EQ(*match, c.match);
  }
}

TEST_F(IdentityOpsTest, AVerificationIsStoredAndReachesTheOtherDevice) {
  auto second = SecondAliceDevice();
  ASSERT_TRUE(second);
  auto none = app_->EnumeratePeerVerifications(Bob());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  // An empty method fails the event's rules before anything is sent.
  auto empty = app_->VerifyPeerKeyRing(Bob(), BobKeyRing(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "Method should not be empty");
  // So does a key ring this store does not hold.
  auto unknown = app_->VerifyPeerKeyRing(Bob(), Bytes(32, '\7'), "in person");
  ASSERT_FALSE(unknown);
  // Covers both refusals above: neither the empty method nor the unknown key ring reached the
  // server.
  EXPECT_TRUE(Requests("verify-peer-key-ring").empty());

  auto verified = app_->VerifyPeerKeyRing(Bob(), BobKeyRing(), "in person");
  ASSERT_TRUE(verified) << verified.error().Text();
  auto event = Accepted(kinds::EventPartPeerKeyRingVerification);
  ASSERT_TRUE(event);
  auto rows = app_->EnumeratePeerVerifications(Bob());
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  // The row must carry the accepted event's hash, hint and server time, which shows that the
  // server's copy was stored.
  EXPECT_EQ((*rows)[0]->Id, event->Footer.Hash);
  EXPECT_EQ((*rows)[0]->Server_hint, event->Header.Auxiliary.ServerHint);
  EXPECT_EQ((*rows)[0]->Creation_time, event->Header.Auxiliary.ServerCreationTime);
  EXPECT_EQ((*rows)[0]->Method, "in person");
  EXPECT_EQ((*rows)[0]->Author_account, Alice());

  // Alice's second device receives it with its next poll.
  ASSERT_TRUE(testing::Eventually([&] {
    auto there = second->EnumeratePeerVerifications(Bob());
    // The same event hash is required on the other device, so an unrelated row would not pass.
    return there && there->size() == 1 && (*there)[0]->Id == event->Footer.Hash;
  }));
}

// ---- peer queries ----

TEST_F(IdentityOpsTest, PeerQueriesListEveryAccountAndFindByCurrentName) {
  auto accounts = app_->EnumeratePeerAccounts();
  ASSERT_TRUE(accounts) << accounts.error().Text();
  // The list includes the own account: alice and bob make two.
  EXPECT_EQ(accounts->size(), 2u);
  std::set<Bytes> ids;
  for (const auto& row : *accounts) ids.insert(row->GetHash());
  EXPECT_EQ(ids, (std::set<Bytes>{Alice(), Bob()}));
  auto key_rings = app_->EnumeratePeerKeyRings();
  ASSERT_TRUE(key_rings) << key_rings.error().Text();
  EXPECT_TRUE(Lists(*key_rings, AliceKeyRing()));
  EXPECT_TRUE(Lists(*key_rings, BobKeyRing()));

  // Alice goes by a new name; bob by his first.
  ASSERT_TRUE(app_->ChangeUsername("ally", Secret(kPassword), ""));
  struct Case {
    const char* name;
    Bytes id;
    std::string email;
  };
  // Alice has a "username" item, which takes the place of the Email column in the returned row.
  // Bob has none, so the column's own value is returned.
  const Case by_id[] = {{"with the item", Alice(), "ally"}, {"without the item", Bob(), "bob"}};
  for (const Case& c : by_id) {
    SCOPED_TRACE(c.name);
    auto row = app_->GetAccountFromID(c.id);
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ((*row)->Id, c.id);
    EXPECT_EQ((*row)->Email, c.email);
  }
  // The store's own row is not changed.
  auto stored = store_->FindAccountRowByHash(Alice());
  ASSERT_TRUE(stored);
  // The replaced name is in the returned row alone; the store still gives alice's first name.
  EXPECT_EQ((*stored)->Email, "alice");
  auto unknown = app_->GetAccountFromID(Bytes(32, '\1'));
  // An id that the store does not hold is an error with the method's name in front.
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Text().starts_with("GetAccountFromID failed: ")) << unknown.error().Text();

  auto bob = app_->GetPeerAccountDataFromEmail("bob");
  ASSERT_TRUE(bob) << bob.error().Text();
  EXPECT_EQ((*bob)->Id, Bob());
  // A second account that goes by "bob" now.
  Exec("insert into profile_items (id, author_keyring, creation_time, item, content, author) "
       "values (x'0909', x'0a', 1, 'username', cast('bob' as blob), x'" +
       util::HexLower(Alice()) + "')");
  // Bob matches by his account row and alice by the inserted item, which makes two; a count other
  // than one is an error. The item is cast to a blob above because SQLite does not treat a text
  // and a blob as equal.
  auto two = app_->GetPeerAccountDataFromEmail("bob");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "GetPeerAccountDataFromEmail failed: Got 2 peers for the username bob");
}

}  // namespace
}  // namespace quor::apptesting
