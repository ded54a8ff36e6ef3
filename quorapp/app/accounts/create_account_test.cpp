// Account creation (CreateLocalAccount) and e-mail confirmation (ConfirmEmail) against the
// loopback server: what is sent, what is stored, the object afterwards, and what a failed
// creation leaves behind.

#include "quorapp/app/app_impl.h"
#include "quorapp/dbutil/dbutil.h"
#include "quorlib/config/config.h"
#include "quorlib/events/account.h"
#include "quorlib/events/container/container.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/util/reader.h"
#include "testing/app/app_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <variant>

namespace quor::apptesting {
namespace {

using namespace std::chrono_literals;
namespace kinds = events::kinds;

constexpr const char* kPassword = "horse battery";

// A secret storage whose reads fail once `failing` says so (the writes pass).
class FailingStorage final : public storage::AccountSecretStorage {
 public:
  FailingStorage(std::shared_ptr<storage::AccountSecretStorage> inner, std::function<bool()> failing)
      : inner_(std::move(inner)), failing_(std::move(failing)) {}
  void ClearWorkingStorage() override { inner_->ClearWorkingStorage(); }
  Result<symmetric::SymmetricKey> GetLevel2Secret(std::string_view name) override {
    // The condition is asked afresh at each read, so one storage object can serve the early reads
    // of a creation and refuse the later ones.
    if (failing_()) return Fail("secret storage: read refused");
    return inner_->GetLevel2Secret(name);
  }
  Result<void> StoreLevel2Secret(std::string_view name, const symmetric::SymmetricKey& key) override {
    return inner_->StoreLevel2Secret(name, key);
  }

 private:
  std::shared_ptr<storage::AccountSecretStorage> inner_;
  std::function<bool()> failing_;
};

// The create-account requests the server has logged.
std::vector<loopback::LoggedRequest> Posts(loopback::LoopbackServer& server, std::string_view action) {
  std::vector<loopback::LoggedRequest> out;
  for (const auto& r : server.Log()) {
    // Matches the action anywhere in the target and does not look at the method, so the same
    // helper also finds the GET of confirm-email.
    if (r.target.find("/action/" + std::string(action)) != std::string::npos) out.push_back(r);
  }
  return out;
}

// The account database files in QuorLocalDatabaseDir.
std::set<std::string> DatabaseFiles() {
  std::set<std::string> out;
  const std::string dir = config::Get("QuorLocalDatabaseDir").value_or("");
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    // The ending is tested as well as the beginning, which leaves out SQLite's side files such as
    // account_x.sqlite-wal.
    if (name.starts_with("account_") && name.ends_with(".sqlite")) out.insert(name);
  }
  return out;
}

// The storage name of the one file in `after` that is not in `before`, or empty.
std::string NewStorageName(const std::set<std::string>& before, const std::set<std::string>& after) {
  std::vector<std::string> added;
  // set_difference needs both ranges sorted, which std::set guarantees.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  // No new file and several new files both give an empty name, which the tests then report as a
  // failure.
  if (added.size() != 1) return {};
  const std::string& f = added.front();  // account_<name>.sqlite
  // Cuts the 8 characters of "account_" and the 7 of ".sqlite": account_ab12.sqlite has 19
  // characters, so 4 are taken from position 8, giving ab12.
  return f.substr(8, f.size() - 8 - 7);
}

bool Lists(quorapp::quorAppImpl& app, const apptypes::AccountIdentifier& id) {
  auto all = app.EnumerateLocalAccounts();
  return std::find(all.begin(), all.end(), id) != all.end();
}

class CreateAccountTest : public AppTest {
 protected:
  Result<quorapp::NotifyChan> Create(quorapp::quorAppImpl& app, const std::string& name,
                                     const std::string& code = "") {
    // Only the name and the code vary between the tests; the other arguments are fixed.
    return app.CreateLocalAccount({name, "localhost"}, "555-0100", Bytes("totp"), "laptop",
                                  util::SecretBytes(kPassword), "linux", "6.1", "token", code);
  }
  // Counts rows of `table` in the account database `storage_name` (opened on its own).
  int64_t Rows(const std::string& storage_name, const std::string& table) {
    // A store of its own reads what the database file holds, independent of the object under test.
    auto store = client_backend::ClientBackend::New(storage_name, secrets_);
    EXPECT_TRUE(store) << store.error().Text();
    if (!store) return -1;
    // Starts at -1, as does the result for a store that cannot be opened, so a failed read is not
    // mistaken for an empty table.
    int64_t n = -1;
    auto tx = (*store)->StartReadTransaction();
    EXPECT_TRUE((*tx)->QueryRow("select count(*) from " + table).Scan({&n}));
    (void)(*tx)->Close();
    (void)(*store)->Close();
    return n;
  }
  // The failed creation left the object as it found it: no account open, alice opens.
  // An identifier that was local (alice) keeps its entry.
  void ExpectObjectUntouched(const apptypes::AccountIdentifier& id) {
    EXPECT_FALSE(app_->transporter().Session().Authenticated());
    EXPECT_EQ(Lists(*app_, id), id == alice_.id);
    EXPECT_EQ(app_->Identifier(), apptypes::AccountIdentifier{});
    // Opening alice on the same object shows that it is still usable. She stays open afterwards,
    // which the caller's later look at her store relies on. A failed ASSERT leaves only this
    // helper, not the calling test.
    auto notify = app_->StartUp(alice_.id);
    ASSERT_TRUE(notify) << notify.error().Text();
    EXPECT_EQ(app_->AccountPubID(), alice_.seeded.Account().Footer.Hash);
  }
};

TEST_F(CreateAccountTest, ANewAccountIsSentStoredAndOpened) {
  const apptypes::AccountIdentifier id{"carol", "localhost"};
  // Taken before the creation, so that the file it adds can be told apart later.
  const auto before = DatabaseFiles();
  auto notify = Create(*app_, "carol");
  ASSERT_TRUE(notify) << notify.error().Text();

  // One create-account carrying [account, key ring, device] and no hints.
  auto posts = Posts(server(), "create-account");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts[0].query.empty());
  util::BytesReader reader(posts[0].body);
  auto sent = container::Unmarshal(reader, nullptr);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_TRUE(sent->ServerHints.entries().empty());
  ASSERT_EQ(sent->EventBucket.size(), 3u);
  EXPECT_EQ(sent->EventBucket[0].EventType(), kinds::EventPartAccount);
  EXPECT_EQ(sent->EventBucket[1].EventType(), kinds::EventPartAccountKeyRing);
  EXPECT_EQ(sent->EventBucket[2].EventType(), kinds::EventPartDevice);

  // The server's copies, by hash.
  std::map<Bytes, events::Event> server_copy;
  // Keyed by hash, so the stored rows can be matched with the server's copies whatever order the
  // server lists them in.
  for (const events::Event& e : server().Events()) server_copy.emplace(e.Footer.Hash, e);
  const Bytes account = sent->EventBucket[0].Footer.Hash;
  EXPECT_EQ(app_->Identifier(), id);
  EXPECT_EQ(app_->AccountPubID(), account);

  // The returned queue receives the creation's rows: server, account, key ring, device.
  auto item = (*notify)->ReceiveUntil(std::chrono::steady_clock::now() + 30s);
  // The deadline turns a queue that never gets its batch into a failure instead of a hanging test.
  ASSERT_TRUE(item);
  ASSERT_TRUE(std::holds_alternative<client_backend::RowBatch>(*item));
  // Sets are compared because the order of the rows within the batch does not matter here.
  std::set<Bytes> batch;
  for (const auto& row : std::get<client_backend::RowBatch>(*item).rows) batch.insert(row->GetHash());
  std::set<Bytes> made;
  for (const events::Event& e : sent->EventBucket) made.insert(e.Footer.Hash);
  // The server event is not in the request, so its hash is taken from the account event, whose
  // parent it is.
  made.insert(sent->EventBucket[0].Header.ParentHash);  // the server event
  EXPECT_EQ(batch, made);

  // Hints and server times of the reply events; the server row has none.
  auto store = app_->backendFor("test");
  ASSERT_TRUE(store);
  auto tx = (*store)->StartReadTransaction();
  ASSERT_TRUE(tx);
  struct Case {
    std::string sql;
    Bytes hash;
    bool time;
  };
  // The device query selects a constant 0 as its second column, so one Scan with two destinations
  // serves all three; its time is then not compared.
  for (const Case& c : {Case{"select server_hint, creation_time from account where id=?", account, true},
                        Case{"select server_hint, creation_time from account_keyring where id=?",
                             sent->EventBucket[1].Footer.Hash, true},
                        Case{"select server_hint, 0 from local_device where id=?",
                             sent->EventBucket[2].Footer.Hash, false}}) {
    SCOPED_TRACE(c.sql);
    Bytes hint;
    int64_t time = 0;
    ASSERT_TRUE((*tx)->QueryRow(c.sql, {dbutil::Arg::Blob(c.hash)}).Scan({dbutil::Dest::Blob(&hint), &time}));
    const auto& copy = server_copy.at(c.hash).Header.Auxiliary;
    EXPECT_EQ(hint, copy.ServerHint);
    // Without this, two empty hints would count as equal and a hint that was never copied would
    // pass.
    EXPECT_FALSE(hint.empty());
    if (c.time) EXPECT_EQ(static_cast<uint64_t>(time), copy.ServerCreationTime);
  }
  int64_t hinted_servers = -1;
  ASSERT_TRUE((*tx)->QueryRow("select count(*) from server").Scan({&hinted_servers}));
  EXPECT_EQ(hinted_servers, 1);
  Bytes mark;
  int64_t marks = 0;
  // With exactly one row, max(id) is simply that row's id, so one query checks both the count and
  // the mark.
  ASSERT_TRUE((*tx)->QueryRow("select count(*), max(id) from local_account").Scan({&marks, dbutil::Dest::Blob(&mark)}));
  EXPECT_EQ(marks, 1);
  EXPECT_EQ(mark, account);
  (void)(*tx)->Close();

  // Listed at once, by the object that created it.
  EXPECT_TRUE(Lists(*app_, id));
  const std::string storage = NewStorageName(before, DatabaseFiles());
  EXPECT_FALSE(storage.empty());

  // A new object opens it and authenticates the device (no violation at tear-down).
  app_.reset();
  // The first object was destroyed just before, so this one has to find the account from what was
  // stored.
  auto again = NewApp();
  ASSERT_TRUE(again);
  EXPECT_TRUE(Lists(*again, id));
  auto opened = again->StartUp(id);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto ping = again->Ping();
  ASSERT_TRUE(ping) << ping.error().Text();
  EXPECT_EQ(again->AccountPubID(), account);
}

TEST_F(CreateAccountTest, EmailAddressesNeedTheNewestCode) {
  struct Case {
    std::string name;
    // kNone passes no code, kIssued the one the server issued, kWrong another one after a code was
    // issued, and kGiven a code that nobody asked for.
    enum { kNone, kIssued, kWrong, kGiven } code;
    std::string error;  // empty: created
  };
  // gina and hank are not e-mail addresses: the first needs no code, and a code given for the
  // second is sent along without harm to the creation.
  const Case cases[] = {
      {"dave@example.com", Case::kNone, "you must have a confirmation code for email address: dave@example.com"},
      {"erin@example.com", Case::kIssued, ""},
      {"frank@example.com", Case::kWrong, "Invalid email confirmation code"},
      {"gina", Case::kNone, ""},
      {"hank", Case::kGiven, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = NewApp();
    std::string code;
    if (c.code == Case::kIssued || c.code == Case::kWrong) {
      ASSERT_TRUE(app->ConfirmEmail({c.name, "localhost"}));
      code = c.code == Case::kIssued ? server().EmailCode(c.name) : "not-the-code";
      // For the wrong code this matters most: a code does exist, so the refusal is due to the
      // mismatch and not to a missing code.
      ASSERT_FALSE(server().EmailCode(c.name).empty());
    } else if (c.code == Case::kGiven) {
      code = "given-code";
    }
    // All cases share one server and one database directory, so counts and files are compared with
    // those just before the creation.
    const size_t posts_before = Posts(server(), "create-account").size();
    const auto files_before = DatabaseFiles();
    auto created = Create(*app, c.name, code);
    if (!c.error.empty()) {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().Text(), c.error);
    } else {
      ASSERT_TRUE(created) << created.error().Text();
    }
    auto posts = Posts(server(), "create-account");
    // Only the missing code is refused on this side. The wrong code also expects an error but goes
    // on below, since its request must have reached the server.
    if (c.code == Case::kNone && !c.error.empty()) {
      EXPECT_EQ(posts.size(), posts_before);  // nothing sent
      EXPECT_EQ(DatabaseFiles(), files_before);  // nothing reserved
      continue;
    }
    ASSERT_EQ(posts.size(), posts_before + 1);
    const loopback::QueryList& q = posts.back().query;
    if (code.empty()) {
      EXPECT_TRUE(q.empty());
    } else {
      // The code must be the only query parameter, not merely one of them.
      EXPECT_EQ(q, (loopback::QueryList{{"emailconfirmcode", code}}));
    }
  }
}

TEST_F(CreateAccountTest, RepliesTheCreationCannotUse) {
  struct Case {
    std::string name;
    std::function<void(loopback::LoopbackServer&)> script;
    std::string error;  // the text, or its beginning when it ends in "…"
  };
  // The variable shares its name with the events namespace. Names before :: are looked up among
  // namespaces and types only, so events::Event still works below.
  auto events = [&] {
    std::vector<Bytes> out;
    for (const auto& e : server().Events()) out.push_back(e.Serialize());
    return out;
  };
  // ivan gets two events where three are needed, judy a server failure, and alice needs no script,
  // because her name is already taken on the server.
  const Case cases[] = {
      {"ivan",
       [](auto& s) {
         s.AddFault("POST", "action/create-account", loopback::Fault::Reshaped({.keep_events = 2}));
       },
       "createLocalAccountOK failed: server reply holds 2 events, expected 3"},
      {"judy",
       [](auto& s) { s.AddFault("POST", "action/create-account", loopback::Fault::Answer(500)); },
       "not implemented HTTPResponse: (500) 500 Internal Server Error: …"},
      {"alice", nullptr, "Username already taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a new object, since the check at the end of the previous one left
    // alice open.
    app_ = NewApp();
    if (c.script) c.script(server());
    const auto before = DatabaseFiles();
    auto created = Create(*app_, c.name);
    ASSERT_FALSE(created);
    if (c.error.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its real size is cut off instead of one
      // character.
      const std::string head = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(created.error().Text().starts_with(head)) << created.error().Text();
    } else {
      EXPECT_EQ(created.error().Text(), c.error);
    }
    // A failed creation still leaves its database file behind, exactly one and without account
    // rows. For alice too this is a new file beside her own.
    const std::string storage = NewStorageName(before, DatabaseFiles());
    ASSERT_FALSE(storage.empty());
    EXPECT_EQ(Rows(storage, "account"), 0);
    EXPECT_EQ(Rows(storage, "local_account"), 0);
    ExpectObjectUntouched({c.name, "localhost"});
    if (c.name == "alice") {
      // The refused creation left alice's own database to StartUp, with its events.
      auto store = app_->backendFor("test");
      // This is alice's store, because ExpectObjectUntouched has just opened her account on this
      // object.
      ASSERT_TRUE(store);
      EXPECT_TRUE((*store)->FindAccountByHash(alice_.seeded.Account().Footer.Hash));
      EXPECT_TRUE((*store)->MyKeyRingRow());
    } else {
      // A new object is asked, so the answer does not come from anything the failed one remembers.
      EXPECT_FALSE(Lists(*NewApp(), {c.name, "localhost"}));
    }
  }

  // Five events: the last two are ignored.
  app_ = NewApp();
  // Copied before the creation, so the appended events belong to accounts that existed already and
  // not to kim.
  const std::vector<Bytes> extra = events();
  server().AddFault("POST", "action/create-account",
                    loopback::Fault::Reshaped({.append_events = {extra.at(0), extra.at(1)}}));
  auto created = Create(*app_, "kim");
  ASSERT_TRUE(created) << created.error().Text();
  auto store = app_->backendFor("test");
  ASSERT_TRUE(store);
  auto row = (*store)->GetLocalAccountRow();
  ASSERT_TRUE(row);
  // The account row must carry the hint of its own server copy, which shows that the extra events
  // did not shift the pairing.
  for (const events::Event& e : server().Events()) {
    if (e.Footer.Hash == (*row)->Id) EXPECT_EQ((*row)->Server_hint, e.Header.Auxiliary.ServerHint);
  }
}

TEST_F(CreateAccountTest, AFailureAfterTheMarkLeavesNothingStored) {
  std::atomic<bool> sent{false};
  auto failing = std::make_shared<FailingStorage>(secrets_, [&] {
    // Switches once, at the first read after the server has logged the request, and then stays on
    // without searching the log again. Reads before the request pass, so the events can be built
    // and signed; the storing afterwards fails.
    if (!sent) sent = !Posts(server(), "create-account").empty();
    return sent.load();
  });
  // Built directly instead of through NewApp, because the object has to use the failing storage.
  auto app = quorapp::quorAppImpl::NewWithClock(failing, clock_);
  ASSERT_TRUE(app);
  const auto before = DatabaseFiles();
  auto created = Create(**app, "leo");
  // The number in the expected text is the index of the local event: 0 is the server, 1 the
  // account, 2 the key ring.
  ASSERT_FALSE(created);
  // The key ring's secret keys cannot be opened: the account row and the mark are written.
  EXPECT_TRUE(created.error().Text().starts_with("createLocalAccountOK failed: #2 tx.StoreEvent failed: "))
      << created.error().Text();
  const std::string storage = NewStorageName(before, DatabaseFiles());
  ASSERT_FALSE(storage.empty());
  // The server and account events were stored before the failure, so their empty tables show that
  // the write was discarded as a whole.
  for (const char* table : {"server", "account", "account_keyring", "local_device", "local_account"}) {
    EXPECT_EQ(Rows(storage, table), 0) << table;
  }
  EXPECT_FALSE(Lists(**app, {"leo", "localhost"}));
  EXPECT_FALSE((*app)->transporter().Session().Authenticated());
  EXPECT_FALSE(Lists(*NewApp(), {"leo", "localhost"}));
  // The server holds the account.
  bool held = false;
  // A local failure does not undo the creation on the server. The search goes by user name, as the
  // failed call returns no hash.
  for (const events::Event& e : server().Events()) {
    if (const auto* a = e.As<events::EventPartAccount>()) held = held || a->Username == "leo";
  }
  EXPECT_TRUE(held);
}

TEST_F(CreateAccountTest, ConfirmEmailAsksWithTheNameAndServer) {
  // The second name is not an e-mail address: ConfirmEmail sends whatever name it is given and
  // leaves the judgement to the server.
  for (const std::string name : {"mia@example.com", "ned"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(app_->ConfirmEmail({name, "localhost"}));
    auto asked = Posts(server(), "confirm-email");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().method, "GET");
    // The expected list has server before username, although ConfirmEmail names username first.
    EXPECT_EQ(asked.back().query, (loopback::QueryList{{"server", "localhost"}, {"username", name}}));
    EXPECT_FALSE(server().EmailCode(name).empty());
  }
  struct Case {
    loopback::Fault fault;
    std::string error;  // the text, or its beginning when it ends in "…"
  };
  // A 400 gives the text of its Error-Message header, or "Server Error" without one. Other
  // statuses give the status line followed by more text, of which only the beginning is compared.
  const Case cases[] = {
      {loopback::Fault::Answer(400), "Server Error"},
      {loopback::Fault::Answer(400, {{"Error-Message", "Slow down"}}), "Slow down"},
      {loopback::Fault::Answer(404), "not implemented HTTPResponse: (404) 404 Not Found: …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    server().AddFault("GET", "action/confirm-email", c.fault);
    auto r = app_->ConfirmEmail({"ned", "localhost"});
    ASSERT_FALSE(r);
    if (c.error.ends_with("…")) {
      const std::string head = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(r.error().Text().starts_with(head)) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace quor::apptesting
