// Device creation with the account's password (CreateLocalDevice) against the loopback
// server: what is sent, what the new store holds, the device signing in afterwards, and what
// a failed creation leaves behind.

#include "quorapp/app_impl.h"
#include "quorlib/config/config.h"
#include "quorlib/events/device.h"
#include "quorlib/events/kind_names.h"
#include "testing/app/app_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

namespace quor::apptesting {
namespace {

namespace kinds = events::kinds;

constexpr const char* kPassword = "correct horse";  // alice's

// Collects logged requests for one action, in log order. The "?" ends the match, so
// "create-device" does not also find "create-device-bootstrap"; a request without a query string
// is not found at all.
std::vector<loopback::LoggedRequest> Posts(loopback::LoopbackServer& server, std::string_view action) {
  std::vector<loopback::LoggedRequest> out;
  for (const auto& r : server.Log()) {
    if (r.target.find("/action/" + std::string(action) + "?") != std::string::npos) out.push_back(r);
  }
  return out;
}

std::string DatabaseDir() { return config::Get("QuorLocalDatabaseDir").value_or(""); }

// Names must both begin and end as expected, so SQLite's side files, such as one ending in
// ".sqlite-wal", are left out. The ordered set also gives NewStorageName the sorted ranges that
// set_difference requires.
std::set<std::string> DatabaseFiles() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(DatabaseDir())) {
    const std::string name = e.path().filename();
    if (name.starts_with("account_") && name.ends_with(".sqlite")) out.insert(name);
  }
  return out;
}

// The storage name of the one database file made since `before`, or empty.
std::string NewStorageName(const std::set<std::string>& before) {
  std::vector<std::string> added;
  const auto after = DatabaseFiles();
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  // No new file and several new files both give the empty name, so callers assert that it is not
  // empty before relying on it.
  if (added.size() != 1) return {};
  const std::string& f = added.front();
  // 8 is the length of "account_" and 7 that of ".sqlite": "account_ab.sqlite" has 17 characters,
  // so substr(8, 2) gives "ab".
  return f.substr(8, f.size() - 8 - 7);
}

// Creates devices for the fixture's alice and checks the result from three sides: the database
// files, the server's log and events, and the app object. Stores are opened through handles of
// their own, so the checks read what was stored and not what the app remembers.
class CreateDeviceTest : public AppTest {
 protected:
  Result<quorapp::NotifyChan> CreateDevice(quorapp::quorAppImpl& app,
                                           const std::string& password = kPassword) {
    return app.CreateLocalDevice(alice_.id, "phone", util::SecretBytes(password), "android", "14",
                                 "token");
  }
  // Rows of `table` in the database `storage_name`, opened on its own.
  int64_t Rows(const std::string& storage_name, const std::string& table,
               const std::string& where = "") {
    auto store = client_backend::ClientBackend::New(storage_name, secrets_);
    EXPECT_TRUE(store) << store.error().Text();
    if (!store) return -1;
    // Starting at -1 keeps a failed read apart from an empty table, so a caller expecting 0 rows
    // does not pass by accident.
    int64_t n = -1;
    auto tx = (*store)->StartReadTransaction();
    // The where text is appended as it stands, so it must bring its own leading space.
    EXPECT_TRUE((*tx)->QueryRow("select count(*) from " + table + where).Scan({&n}));
    (void)(*tx)->Close();
    (void)(*store)->Close();
    return n;
  }
  // The columns of local_device's one row.
  struct LocalDevice {
    Bytes id, hint, key;
  };
  // Gives nothing both when the store cannot be opened and when the row cannot be read. The scan
  // result is checked only after the transaction and store are closed, so both paths close them.
  std::optional<LocalDevice> LocalDeviceRow(const std::string& storage_name) {
    auto store = client_backend::ClientBackend::New(storage_name, secrets_);
    if (!store) return std::nullopt;
    LocalDevice d;
    auto tx = (*store)->StartReadTransaction();
    auto scanned = (*tx)->QueryRow("select id, server_hint, auth_public_key from local_device")
                       .Scan({dbutil::Dest::Blob(&d.id), dbutil::Dest::Blob(&d.hint), dbutil::Dest::Blob(&d.key)});
    (void)(*tx)->Close();
    (void)(*store)->Close();
    if (!scanned) return std::nullopt;
    return d;
  }
  // The newest device event the server accepted.
  std::optional<events::Event> ServerDevice() {
    std::optional<events::Event> out;
    for (const events::Event& e : server().Events()) {
      // Each match overwrites the one before, so the last device event in the server's order wins.
      if (e.EventType() == kinds::EventPartDevice) out = e;
    }
    return out;
  }
  bool Lists(quorapp::quorAppImpl& app) {
    auto all = app.EnumerateLocalAccounts();
    return std::find(all.begin(), all.end(), alice_.id) != all.end();
  }
  // Removes alice's first database, so that discovery finds the new one alone.
  void ForgetFirstDatabase() {
    std::filesystem::remove(std::filesystem::path(DatabaseDir()) /
                            ("account_" + alice_.storage_name + ".sqlite"));
  }
  // A new object opens alice from the only database left and signs in as `device`.
  void ExpectSignsInAs(const Bytes& device) {
    ForgetFirstDatabase();
    auto app = NewApp();
    auto notify = app->StartUp(alice_.id);
    ASSERT_TRUE(notify) << notify.error().Text();
    EXPECT_EQ(app->DevicePubID(), device);
    // A server request runs only in an authenticated session.
    auto ping = app->Ping();
    ASSERT_TRUE(ping) << ping.error().Text();
    bool authenticated = false;
    for (const auto& r : server().Log()) {
      // One request must meet all three conditions; a successful sign-in by another device, or a
      // refused one by this device, does not count.
      if (r.target.find("authenticate-device") != std::string::npos && r.status == 200 &&
          r.device == device) {
        authenticated = true;
      }
    }
    EXPECT_TRUE(authenticated);
    EXPECT_TRUE(server().TakeViolations().empty());
    app->Stop();
  }
};

TEST_F(CreateDeviceTest, ANewDeviceJoinsTheAccountAndOpensIt) {
  // The listing has to be taken before the creation, since the new store is recognised only by
  // comparing the two.
  const auto before = DatabaseFiles();
  auto app = NewApp();
  auto notify = CreateDevice(*app);
  ASSERT_TRUE(notify) << notify.error().Text();
  EXPECT_TRUE(server().Violations().empty());

  // Both requests carry the same proof; the bootstrap has no body.
  auto bootstrap = Posts(server(), "create-device-bootstrap");
  auto create = Posts(server(), "create-device");
  ASSERT_EQ(bootstrap.size(), 1u);
  ASSERT_EQ(create.size(), 1u);
  EXPECT_TRUE(bootstrap[0].body.empty());
  // The comparison covers the order of the parameters as well as their values, which the indexed
  // checks below also rely on.
  EXPECT_EQ(bootstrap[0].query, create[0].query);
  ASSERT_EQ(bootstrap[0].query.size(), 3u);
  EXPECT_EQ(bootstrap[0].query[0].first, "authsignature");
  EXPECT_EQ(bootstrap[0].query[1].first, "authtoken");
  EXPECT_EQ(bootstrap[0].query[2], (std::pair<std::string, std::string>{"username", "alice"}));

  // The new store: server event, account, key ring, the mark, and the new device (not
  // alice's first one) with the server's hint and its signing key.
  const std::string storage = NewStorageName(before);
  ASSERT_FALSE(storage.empty());
  auto device = ServerDevice();
  ASSERT_TRUE(device);
  // ServerDevice would return alice's seeded device if the server had accepted no new one, and the
  // checks below would then compare against the wrong event.
  ASSERT_NE(device->Footer.Hash, alice_.seeded.Device().Footer.Hash);
  EXPECT_EQ(Rows(storage, "server"), 1);
  EXPECT_EQ(Rows(storage, "account"), 1);
  EXPECT_EQ(Rows(storage, "account_keyring"), 1);
  EXPECT_EQ(Rows(storage, "encrypted_secrets", " where name = 'device-sign-key-pair-sk'"), 1);
  auto local = LocalDeviceRow(storage);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->id, device->Footer.Hash);
  EXPECT_EQ(local->hint, device->Header.Auxiliary.ServerHint);
  EXPECT_EQ(local->key, device->As<events::EventPartDevice>()->AuthPubKey);

  EXPECT_EQ(app->Identifier(), alice_.id);
  EXPECT_EQ(app->AccountPubID(), alice_.seeded.Account().Footer.Hash);
  EXPECT_EQ(app->DevicePubID(), device->Footer.Hash);
  EXPECT_TRUE(Lists(*app));
  auto devices = app->GetDevices();
  ASSERT_TRUE(devices) << devices.error().Text();
  // The seeded device and the new one.
  EXPECT_EQ(devices->size(), 2u);
  // The app is stopped first because the next step deletes a database file and opens the account
  // in another app object.
  app->Stop();

  ExpectSignsInAs(device->Footer.Hash);
}

TEST_F(CreateDeviceTest, TheBootstrapsDeviceEventsAreNotTakenForTheNewDevice) {
  // The server's replies carry alice's first device too; the new store's local device is
  // still the new one, which signs in.
  server().SetDeviceEventsInCreationReplies(true);
  const auto before = DatabaseFiles();
  auto app = NewApp();
  auto notify = CreateDevice(*app);
  ASSERT_TRUE(notify) << notify.error().Text();
  auto device = ServerDevice();
  ASSERT_TRUE(device);
  auto local = LocalDeviceRow(NewStorageName(before));
  ASSERT_TRUE(local);
  // Taking the first device event found in a reply could store alice's seeded device here instead.
  EXPECT_EQ(local->id, device->Footer.Hash);
  app->Stop();
  ExpectSignsInAs(device->Footer.Hash);
}

// Runs each failure against the same server and account. Every case must report its error, leave a
// store without account rows, and leave alice's existing account usable.
TEST_F(CreateDeviceTest, AFailedCreationKeepsNothing) {
  // A valid event of the wrong type: put at position 0 of the bootstrap reply, where the account
  // is expected, it causes the type mismatch.
  const Bytes key_ring = alice_.seeded.KeyRing().Serialize();
  // Without a fault, method and path are unused and the password alone causes the failure. The
  // error is compared as a prefix, so text may follow it.
  struct Case {
    const char* name;
    std::string password;
    std::string method, path;
    std::optional<loopback::Fault> fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong password", "wrong horse", "", "", std::nullopt, "Invalid username or password"},
      {"key ring first", kPassword, "POST", "action/create-device-bootstrap",
       loopback::Fault::Reshaped({.replace_events = {{0, key_ring}}}),
       "createDeviceBootstrapOK failed: serverEventPartAccount type mismatch: "
       "*events.EventPartAccountKeyRing"},
      {"empty bootstrap", kPassword, "POST", "action/create-device-bootstrap",
       loopback::Fault::Reshaped({.keep_events = 0}),
       "createDeviceBootstrapOK failed: bootstrap reply holds no events"},
      {"bootstrap 500", kPassword, "POST", "action/create-device-bootstrap",
       loopback::Fault::Answer(500),
       "CreateDeviceBootstrap failed: didn't get the account id: "},
      {"create-device 400", kPassword, "POST", "action/create-device",
       loopback::Fault::Answer(400, {{"Error-Message", "Device refused"}}), "Device refused"},
      {"create-device 503", kPassword, "POST", "action/create-device",
       loopback::Fault::Answer(503), "not implemented "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server outlives each round, so a fault from the previous case would otherwise still be
    // in place.
    server().ClearFaults();
    if (c.fault) server().AddFault(c.method, c.path, *c.fault);
    const auto before = DatabaseFiles();
    auto app = NewApp();
    auto notify = CreateDevice(*app, c.password);
    ASSERT_FALSE(notify);
    EXPECT_TRUE(notify.error().Text().starts_with(c.error)) << notify.error().Text();
    const std::string storage = NewStorageName(before);
    // A failed creation still leaves a database file behind; what must be missing is its rows.
    ASSERT_FALSE(storage.empty());
    for (const char* table : {"server", "account", "account_keyring", "local_device",
                              "local_account"}) {
      EXPECT_EQ(Rows(storage, table), 0) << table;
    }
    // Not listed by this object, nor by a fresh one; the object opens alice afterwards.
    EXPECT_EQ(app->Identifier(), apptypes::AccountIdentifier{});
    EXPECT_FALSE(app->transporter().Session().Authenticated());
    auto fresh = NewApp();
    auto listed = fresh->EnumerateLocalAccounts();
    // Exactly one entry: the original database still lists alice, and the leftover file adds no
    // second one.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), alice_.id), 1);
    // This is the same object whose creation just failed, so the failure must not block a later
    // start.
    auto opened = app->StartUp(alice_.id);
    ASSERT_TRUE(opened) << opened.error().Text();
    // Opening must choose the store of the seeded device although the leftover file is still
    // present.
    EXPECT_EQ(app->DevicePubID(), alice_.seeded.Device().Footer.Hash);
    app->Stop();
    // Removed after the app has stopped, so the next case does not start with this leftover among
    // the databases.
    std::filesystem::remove(std::filesystem::path(DatabaseDir()) / ("account_" + storage + ".sqlite"));
  }
  EXPECT_TRUE(server().TakeViolations().empty());
}

}  // namespace
}  // namespace quor::apptesting
