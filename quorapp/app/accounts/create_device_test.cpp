// Device creation with the account's password (CreateLocalDevice) against the loopback
// server: what is sent, what the new store holds, the device signing in afterwards, and what
// a failed creation leaves behind.

#include "quorapp/app/accounts/d2d.h"
#include "quorapp/app/app_impl.h"
#include "quorapp/quorapphttp/direct.h"
#include "quorlib/config/config.h"
#include "quorlib/events/device.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/quorhints/hints.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"
#include "testing/app/app_fixture.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quor::apptesting {
namespace {

namespace kinds = events::kinds;

constexpr const char* kAlicePassword = "correct horse";  // alice's

// Matches on the target up to the question mark, so "create-device" finds
// "/action/create-device?..." but not "/action/create-device-bootstrap?...". A request without a
// query string is not found. The result keeps the log's order, which the tests index into.
std::vector<loopback::LoggedRequest> ActionPosts(loopback::LoopbackServer& server, std::string_view action) {
  std::vector<loopback::LoggedRequest> out;
  for (const auto& r : server.Log()) {
    if (r.target.find("/action/" + std::string(action) + "?") != std::string::npos) out.push_back(r);
  }
  return out;
}

// With the setting absent the path is empty, and directory_iterator then throws instead of listing
// some other directory.
std::string DatabaseDir() { return config::Get("QuorLocalDatabaseDir").value_or(""); }

// Bare file names, not paths. The suffix test leaves out SQLite's side files such as
// "account_x.sqlite-wal", which come and go while a store is open and would upset a before/after
// comparison.
std::set<std::string> AccountDatabaseFiles() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(DatabaseDir())) {
    const std::string name = e.path().filename();
    if (name.starts_with("account_") && name.ends_with(".sqlite")) out.insert(name);
  }
  return out;
}

// The storage name of the one database file made since `before`, or empty.
std::string NewStorageName(const std::set<std::string>& before) {
  // set_difference needs both ranges sorted, which std::set guarantees. Files deleted since the
  // snapshot do not show up here; what remains are the additions.
  std::vector<std::string> added;
  const auto after = AccountDatabaseFiles();
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  // With no new file, or with two, there is no single answer. The empty result makes the callers'
  // ASSERT_FALSE(storage.empty()) fail instead of letting them inspect an arbitrary store.
  if (added.size() != 1) return {};
  const std::string& f = added.front();
  // Cuts the 8 characters of "account_" and the 7 of ".sqlite": "account_ab12.sqlite" has 19
  // characters, so substr(8, 4) gives "ab12".
  return f.substr(8, f.size() - 8 - 7);
}

// Fixture for creating a second device on alice's account. Its helpers look at the result from
// three sides: the new store opened directly, the server's log and events, and a fresh app object
// that signs in. A test takes AccountDatabaseFiles() before creating the device, so that
// NewStorageName can tell the new store from alice's first one.
class CreateDeviceTest : public AppTest {
 protected:
  // The password is the one input that varies; the rest is fixed, so a difference in outcome comes
  // from the password or from the server's faults.
  Result<quorapp::NotifyChan> CreateDevice(quorapp::quorAppImpl& app,
                                           const std::string& password = kAlicePassword) {
    return app.CreateLocalDevice(alice_.id, "phone", util::SecretBytes(password), "android", "14",
                                 "token");
  }
  // Rows of `table` in the database `storage_name`, opened on its own.
  int64_t Rows(const std::string& storage_name, const std::string& table,
               const std::string& where = "") {
    // Opens the store through a backend of its own, so the count reflects what was written to the
    // database and not what the app object holds in memory.
    auto store = client_backend::ClientBackend::New(storage_name, secrets_);
    EXPECT_TRUE(store) << store.error().Text();
    if (!store) return -1;
    // Stays -1 if the query fails. No test expects that count, so a failed query cannot pass for
    // an empty table.
    int64_t n = -1;
    auto tx = (*store)->StartReadTransaction();
    // The condition is appended as it stands and must therefore begin with a space, as in " where
    // name = 'device-sign-key-pair-sk'".
    EXPECT_TRUE((*tx)->QueryRow("select count(*) from " + table + where).Scan({&n}));
    (void)(*tx)->Close();
    (void)(*store)->Close();
    return n;
  }
  // The columns of local_device's one row.
  struct LocalDevice {
    // What the tests compare with the server's device event: id with its footer hash, hint with
    // its auxiliary server hint, key with its AuthPubKey.
    Bytes id, hint, key;
  };
  // Gives nullopt both when the store does not open and when the row cannot be read, so callers
  // assert on the result before using it.
  std::optional<LocalDevice> LocalDeviceRow(const std::string& storage_name) {
    auto store = client_backend::ClientBackend::New(storage_name, secrets_);
    if (!store) return std::nullopt;
    // The scan writes into this object through pointers. The transaction and the store are closed
    // before the scan's result is looked at, so the failing path releases them too.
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
      // Later matches overwrite earlier ones, so the last device event in the server's list
      // remains. If no new device was accepted, that can still be a device seeded earlier.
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
    // Deletes the one file by its exact name; the stores of newly created devices stay. It undoes
    // nothing on the server, where the first device still exists.
    std::filesystem::remove(std::filesystem::path(DatabaseDir()) /
                            ("account_" + alice_.storage_name + ".sqlite"));
  }
  // A new object opens alice from the only database left and signs in as `device`.
  void ExpectSignsInAs(const Bytes& device) {
    // Must come before the new app looks for accounts, or StartUp could open the first database
    // and sign in as the old device. Callers stop their own apps first and leave one new database
    // of alice's behind.
    ForgetFirstDatabase();
    auto app = NewApp();
    auto notify = app->StartUp(alice_.id);
    // An ASSERT in a helper returns from the helper alone; the calling test goes on. That is why
    // the tests call this last.
    ASSERT_TRUE(notify) << notify.error().Text();
    EXPECT_EQ(app->DevicePubID(), device);
    // A server request runs only in an authenticated session.
    auto ping = app->Ping();
    ASSERT_TRUE(ping) << ping.error().Text();
    // The log also holds sign-ins from earlier in the test. Matching the status and the device id
    // together keeps a sign-in by another device, or a refused one by this device, from counting.
    bool authenticated = false;
    for (const auto& r : server().Log()) {
      if (r.target.find("authenticate-device") != std::string::npos && r.status == 200 &&
          r.device == device) {
        authenticated = true;
      }
    }
    EXPECT_TRUE(authenticated);
    EXPECT_TRUE(server().TakeViolations().empty());
    (void)app->Stop();
  }
};

TEST_F(CreateDeviceTest, ANewDeviceJoinsTheAccountAndOpensIt) {
  // Taken before the creation, since the new store's name can be learned only by comparing the
  // directory before and after.
  const auto before = AccountDatabaseFiles();
  auto app = NewApp();
  auto notify = CreateDevice(*app);
  ASSERT_TRUE(notify) << notify.error().Text();
  EXPECT_TRUE(server().Violations().empty());

  // Both requests carry the same proof; the bootstrap has no body.
  auto bootstrap = ActionPosts(server(), "create-device-bootstrap");
  auto create = ActionPosts(server(), "create-device");
  // Fatal, because the lines below index element 0 of both lists. Exactly one of each also shows
  // that nothing was resent.
  ASSERT_EQ(bootstrap.size(), 1u);
  ASSERT_EQ(create.size(), 1u);
  EXPECT_TRUE(bootstrap[0].body.empty());
  // Comparing the whole query covers the signature and the token, so a proof made anew for the
  // second request with different values would fail here.
  EXPECT_EQ(bootstrap[0].query, create[0].query);
  // Checked by position, so the order of the parameters matters as well as their names.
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
  // Guards the comparisons below: ServerDevice() could return alice's seeded device if the server
  // had taken no new one, and the store would then be measured against the wrong event.
  ASSERT_NE(device->Footer.Hash, alice_.seeded.Device().Footer.Hash);
  EXPECT_EQ(Rows(storage, "server"), 1);
  EXPECT_EQ(Rows(storage, "account"), 1);
  EXPECT_EQ(Rows(storage, "account_keyring"), 1);
  // Counts by the secret's name, since the table may hold other secrets. The sign-in at the end is
  // what shows that the stored key works.
  EXPECT_EQ(Rows(storage, "encrypted_secrets", " where name = 'device-sign-key-pair-sk'"), 1);
  auto local = LocalDeviceRow(storage);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->id, device->Footer.Hash);
  EXPECT_EQ(local->hint, device->Header.Auxiliary.ServerHint);
  EXPECT_EQ(local->key, device->As<events::EventPartDevice>()->AuthPubKey);

  // The same object that created the device now has the account open, without a StartUp call in
  // between.
  EXPECT_EQ(app->Identifier(), alice_.id);
  EXPECT_EQ(app->AccountPubID(), alice_.seeded.Account().Footer.Hash);
  EXPECT_EQ(app->DevicePubID(), device->Footer.Hash);
  EXPECT_TRUE(Lists(*app));
  auto devices = app->GetDevices();
  ASSERT_TRUE(devices) << devices.error().Text();
  // Alice's seeded device and the new one.
  EXPECT_EQ(devices->size(), 2u);
  (void)app->Stop();

  ExpectSignsInAs(device->Footer.Hash);
}

// Creation has to pick its own device out of replies that carry several device events. Taking the
// first one found would store alice's old id beside a signing key that does not belong to it, and
// the sign-in at the end would fail.
TEST_F(CreateDeviceTest, TheBootstrapsDeviceEventsAreNotTakenForTheNewDevice) {
  // The server's replies carry alice's first device too; the new store's local device is
  // still the new one, which signs in.
  server().SetDeviceEventsInCreationReplies(true);
  const auto before = AccountDatabaseFiles();
  auto app = NewApp();
  auto notify = CreateDevice(*app);
  ASSERT_TRUE(notify) << notify.error().Text();
  auto device = ServerDevice();
  ASSERT_TRUE(device);
  auto local = LocalDeviceRow(NewStorageName(before));
  ASSERT_TRUE(local);
  // Compares with the newest event on the server, which is the device just created, so storing the
  // seeded device's id fails here.
  EXPECT_EQ(local->id, device->Footer.Hash);
  (void)app->Stop();
  ExpectSignsInAs(device->Footer.Hash);
}

// Runs creation through failures at successive stages: the proof, the bootstrap's content, the
// bootstrap request and the final request. After each one the store must be empty of account data
// and the same app object must still be able to open alice's first database.
TEST_F(CreateDeviceTest, AFailedCreationKeepsNothing) {
  // A well-formed event of the wrong kind. Put in place 0 of the bootstrap reply, where the
  // account event is expected, it reaches the type check and does not fail earlier while being
  // parsed.
  const Bytes key_ring = alice_.seeded.KeyRing().Serialize();
  // One failure and the start of the error it must give. A case without a fault relies on its
  // password being wrong.
  struct Case {
    const char* name;
    std::string password;
    std::string method, path;
    std::optional<loopback::Fault> fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong password", "wrong horse", "", "", std::nullopt, "Invalid username or password"},
      {"key ring first", kAlicePassword, "POST", "action/create-device-bootstrap",
       loopback::Fault::Reshaped({.replace_events = {{0, key_ring}}}),
       "createDeviceBootstrapOK failed: serverEventPartAccount type mismatch: "
       "*events.EventPartAccountKeyRing"},
      {"empty bootstrap", kAlicePassword, "POST", "action/create-device-bootstrap",
       loopback::Fault::Reshaped({.keep_events = 0}),
       "createDeviceBootstrapOK failed: bootstrap reply holds no events"},
      {"bootstrap 500", kAlicePassword, "POST", "action/create-device-bootstrap",
       loopback::Fault::Answer(500),
       "CreateDeviceBootstrap failed: didn't get the account id: "},
      {"create-device 400", kAlicePassword, "POST", "action/create-device",
       loopback::Fault::Answer(400, {{"Error-Message", "Device refused"}}), "Device refused"},
      {"create-device 503", kAlicePassword, "POST", "action/create-device",
       loopback::Fault::Answer(503), "not implemented "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's fault, which could otherwise still apply to this case's
    // requests.
    server().ClearFaults();
    if (c.fault) server().AddFault(c.method, c.path, *c.fault);
    const auto before = AccountDatabaseFiles();
    auto app = NewApp();
    auto notify = CreateDevice(*app, c.password);
    ASSERT_FALSE(notify);
    // Compares the beginning only, because some messages go on with details of the reply, as the
    // one ending in "account id: " does.
    EXPECT_TRUE(notify.error().Text().starts_with(c.error)) << notify.error().Text();
    const std::string storage = NewStorageName(before);
    // The database file is made even when creation fails. The rule checked here concerns its rows,
    // so the file has to exist for the counts below to mean something.
    ASSERT_FALSE(storage.empty());
    for (const char* table : {"server", "account", "account_keyring", "local_device",
                              "local_account"}) {
      EXPECT_EQ(Rows(storage, table), 0) << table;
    }
    // Not listed by this object, nor by a fresh one; the object opens alice afterwards.
    EXPECT_EQ(app->Identifier(), apptypes::AccountIdentifier{});
    // The session that served the failed creation must not stay signed in, or later requests could
    // run under a device that was not kept.
    EXPECT_FALSE(app->transporter().Session().Authenticated());
    auto fresh = NewApp();
    auto listed = fresh->EnumerateLocalAccounts();
    // One entry is right, because alice's first database is still there. A count of 2 would mean
    // that the leftover store is listed as well, and 0 that her own account was lost.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), alice_.id), 1);
    // Uses the object that just failed, not the fresh one, to show that the failure left no state
    // behind that blocks opening an account.
    auto opened = app->StartUp(alice_.id);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(app->DevicePubID(), alice_.seeded.Device().Footer.Hash);
    (void)app->Stop();
    // Each case thus starts with alice's first database alone. The app is stopped before its file
    // is removed.
    std::filesystem::remove(std::filesystem::path(DatabaseDir()) / ("account_" + storage + ".sqlite"));
  }
  EXPECT_TRUE(server().TakeViolations().empty());
}


// Checks that a creation stuck in retries can be ended from outside. The manual clock is not
// advanced here, so the halt is what gets the call to return.
TEST_F(CreateDeviceTest, ADroppedCreateDeviceEndsOnHaltWithNothingKept) {
  // The transporter retries a dropped request every 3 s (manual clock); the halt ends it.
  // Every attempt is dropped: the client itself resends once at once on a dropped
  // kept-alive connection, which must not get through either.
  server().AddFault("POST", "action/create-device", loopback::Fault::Drop().Times(1000));
  const auto before = AccountDatabaseFiles();
  auto app = NewApp();
  // On a task of its own, because CreateDevice does not return while its request is being retried;
  // the test thread has to stay free to stop the app.
  auto created = std::async(std::launch::async, [&] { return CreateDevice(*app); });
  // Waits for an attempt that was really dropped. Stopping earlier could end the creation before
  // its final request was sent, and a different error would come back.
  auto dropped = [&] {
    for (const auto& r : server().Log()) {
      if (r.target.find("/action/create-device?") != std::string::npos && r.fault == "drop") return true;
    }
    return false;
  };
  while (!dropped()) std::this_thread::yield();
  (void)app->Stop();
  // Collected after Stop, which is what ends the retries. Calling get() first would leave nobody
  // to halt the app.
  auto got = created.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("APICreateDevice failed: ")) << got.error().Text();
  const std::string storage = NewStorageName(before);
  ASSERT_FALSE(storage.empty());
  // By the time of the drop the bootstrap has already been answered. Its events must not have
  // reached the store, since they are useless without an accepted device.
  for (const char* table : {"server", "account", "account_keyring", "local_device", "local_account"}) {
    EXPECT_EQ(Rows(storage, table), 0) << table;
  }
}

// ---- device-to-device provisioning ----

using namespace std::chrono_literals;

// Hashes with libsodium directly, so the expected slot keys do not come from the function under
// test. The 32 bytes become 64 lower-case hex digits.
std::string Sha256Hex(std::string_view text) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return util::HexLower(BytesView(reinterpret_cast<const char*>(out), sizeof out));
}

// Fixes the forms both devices must agree on without having spoken: how a slot's key follows from
// the shared id, and how a public key is sealed under that id. A change on one side alone would
// leave the two waiting at different places.
TEST(RendezvousTest, SlotKeysAndSealedKeys) {
  const Bytes zeros(20, '\0');
  const std::string forty(40, '0');
  // The slot's name comes first, then the id in hex: 20 zero bytes give 40 zeros, so the text
  // hashed is "new" followed by those 40 characters. Hashing the raw bytes would give another key.
  EXPECT_EQ(quorapp::d2d::getHashedRendezvousID(zeros, "new"), Sha256Hex("new" + forty));
  EXPECT_EQ(quorapp::d2d::getHashedRendezvousID(zeros, ""), Sha256Hex(forty));

  Bytes id(20, '\x07');
  auto r = quorapp::d2d::prepareForD2DRendezvous(id);
  ASSERT_TRUE(r);
  auto sealed = quorapp::d2d::sealedEncodedPk(**r);
  ASSERT_TRUE(sealed);
  // 96 base64 characters hold 72 bytes, more than the public key alone, since the sealed form also
  // carries what is needed to open it.
  EXPECT_EQ(sealed->size(), 96u);
  auto opened = quorapp::d2d::unsealDecodePk(id, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, Bytes((*r)->dhKeyPair.Pk()));
  Bytes other = id;
  // One flipped bit, 0x07 to 0x06, is enough to make the key useless for opening.
  other[0] ^= 1;
  // A wrong id, an unreadable value and a shortened one end in the same error, so a caller cannot
  // tell them apart. substr(4) drops one whole base64 group, so the rest still decodes and the
  // failure comes from the opening.
  for (const auto& [key, value] : std::vector<std::pair<Bytes, std::string>>{
           {other, *sealed}, {id, ""}, {id, "not base64"}, {id, sealed->substr(4)}}) {
    auto bad = quorapp::d2d::unsealDecodePk(key, value);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "Error: EasyOpen failed");
  }
  // The lengths next to 20 on either side, and zero: the check is for exactly 20 bytes, not for a
  // minimum.
  for (size_t n : {0u, 19u, 21u}) {
    auto wrong = quorapp::d2d::prepareForD2DRendezvous(Bytes(n, 'x'));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Text(), "Wrong rendezvous ID length");
  }
}

// Fixes the payload's wire form: member names, their order and the size rule for the level-2
// secret. Both devices depend on it, so a change here breaks pairing with a device that still uses
// the old form.
TEST(RendezvousTest, PayloadMembersAndLevel2Size) {
  quorapp::D2DPayload p;
  p.AccountHashID = Bytes("A");
  p.AccountHint = Bytes("B");
  p.ServerHashID = Bytes("C");
  // The quote has to be escaped in the JSON and restored on reading; the round trip below checks
  // both.
  p.Username = "ali\"ce";
  p.ServerURI = "localhost";
  p.Level2Secret = util::SecretBytes(Bytes(32, 'k'));
  p.EstablishedDeviceHint = Bytes("D");
  p.EstablishedDeviceHashID = Bytes("E");
  p.EstablishedDeviceAuthPubKey = Bytes("F");
  p.EstablishedDeviceEncryptedSecretKey = Bytes("G");
  util::SecretBytes json = quorapp::d2d::MarshalPayload(p);
  const std::string text(json.view());
  size_t at = 0;
  // The names are listed exactly as they appear on the wire, "accound" included. They must change
  // together with the code that writes and reads them, or not at all.
  for (const char* member : {"accound_id", "accound_hint", "server_id", "username", "server_uri",
                             "level2", "established_device_id", "established_device_hash_id",
                             "established_device_auth_pub_key", "established_device_enc_sec_key"}) {
    const size_t found = text.find("\"" + std::string(member) + "\":");
    ASSERT_NE(found, std::string::npos) << member;
    // `at` holds the previous position plus one, so the test demands strictly rising positions. A
    // member found at 1 sets it to 2, and the next must then be found at 2 or later. Starting from
    // 0 lets the first member pass wherever it stands.
    EXPECT_GT(found + 1, at) << member;
    at = found + 1;
  }
  auto back = quorapp::d2d::UnmarshalPayload(json.view());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Username, "ali\"ce");
  EXPECT_EQ(back->EstablishedDeviceHint, Bytes("D"));
  EXPECT_TRUE(back->Level2Secret.Equals(Bytes(32, 'k')));

  // Unknown members are ignored; a level-2 secret of another size is refused.
  std::string extra = text;
  // Position 1 is just behind the opening brace, so the inserted member with its trailing comma
  // leaves the JSON valid.
  extra.insert(1, "\"later\":1,");
  EXPECT_TRUE(quorapp::d2d::UnmarshalPayload(extra));
  for (size_t n : {16u, 33u}) {
    p.Level2Secret = util::SecretBytes(Bytes(n, 'k'));
    // Marshalling accepts a secret of any of these sizes; the refusal comes from the reading side,
    // which is the one that must not rely on its peer.
    auto refused = quorapp::d2d::UnmarshalPayload(quorapp::d2d::MarshalPayload(p).view());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              Sprintf("rendezvous payload: level-2 secret of %d bytes, expected 32", static_cast<int>(n)));
  }
}

// Fixture for pairing two devices through the server's rendezvous slots. app_ plays the
// established device and a second app the new one. Both block while polling on the manual clock,
// so they run on tasks of their own while the test thread moves the clock. Each started operation
// has to be finished or cancelled before the test ends.
class ProvisionTest : public CreateDeviceTest {
 protected:
  // Runs `f` on its own task while the manual clock moves on 3 s at a time, until it
  // returns.
  // With `may_advance`, the clock stays until it is true.
  template <class F>
  auto Drive(F f, std::function<bool()> may_advance = nullptr) {
    // The future comes from std::async, so the operation has its own thread and the calling thread
    // is left to advance the clock.
    return Finish(std::async(std::launch::async, std::move(f)), std::move(may_advance));
  }
  // Advances the clock by 3 s every 20 ms of real time until `done` is ready: however late
  // a loaded machine starts its task, its waits always run out. Gives up after five
  // minutes of real time (the test then fails on the result).
  template <class T>
  T Finish(std::future<T> done, std::function<bool()> may_advance = nullptr) {
    // Measured on the real clock, because the manual one moves only in the loop below and says
    // nothing about a hang.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (done.wait_for(20ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the operation did not end";
        // Ends the whole test process. Returning is not possible without a T, and the destructor
        // of a future from std::async would itself wait for the task that does not end.
        std::abort();
      }
      // The condition is asked again after each 20 ms wait, so the clock starts moving soon after
      // it turns true. Without a condition it moves from the first round on.
      if (!may_advance || may_advance()) clock_->Advance(3s);
    }
    return done.get();
  }
  // Whether both sides of rendezvous `id` have posted their keys. Until then the clock
  // stays: 300 s of it pass in 2 s, and a side whose task a loaded machine starts late
  // would otherwise be taken for one that never came.
  std::function<bool()> BothKeysPosted(const Bytes& id) {
    // Copies the id, since the returned function is called later, from inside Finish.
    return [this, id] {
      // One copy serves both slots, so the begin and end iterators below belong to the same list
      // even while requests keep arriving.
      const std::vector<loopback::LoggedRequest> log = server().Log();
      for (std::string_view slot : {quorapp::kSlotEstablished, quorapp::kSlotNew}) {
        const std::string target = "/rendezvous/" + quorapp::d2d::getHashedRendezvousID(id, slot);
        if (std::none_of(log.begin(), log.end(), [&](const loopback::LoggedRequest& r) {
              // Only a POST counts: a side polling for the other's key sends GETs to the same
              // slot, which would make a missing key look posted.
              return r.method == "POST" && r.target.ends_with(target);
            })) {
          return false;
        }
      }
      return true;
    };
  }
  // Counts posts and reads together, over the whole test so far. Tests that need the number for
  // one operation subtract an earlier count.
  size_t RendezvousRequests() {
    size_t n = 0;
    for (const auto& r : server().Log()) n += r.target.find("/rendezvous/") != std::string::npos;
    return n;
  }
};

// Pairs a new device twice, once with each side's call started outside the driven task, and then
// checks the server's view of both rounds together.
TEST_F(ProvisionTest, BothSidesInEitherOrderOpenTheAccountOnTheNewDevice) {
  Open();
  for (bool established_first : {true, false}) {
    SCOPED_TRACE(established_first ? "established first" : "new first");
    auto id = app_->StartD2DRendezvous();
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(id->size(), 20u);
    const auto before = AccountDatabaseFiles();
    auto app = NewApp();
    // Declared outside the branches because the task that fills it differs. Where the driven task
    // does so, Drive returns only after that task has ended, so Finish receives a valid future.
    std::future<Result<void>> provision;
    if (established_first) {
      provision = std::async(std::launch::async, [&] { return app_->ProvisionNewDevice(); });
    }
    auto created = Drive([&] {
      if (!established_first) {
        provision = std::async(std::launch::async, [&] { return app_->ProvisionNewDevice(); });
      }
      return app->CreateDeviceFromRendezvous(*id, "tablet", "ios", "17", "token");
    }, BothKeysPosted(*id));
    // Finish keeps the clock moving for the established side, which may still be in a wait when
    // the new device is done. Both results are collected before the assertions.
    auto provided = Finish(std::move(provision));
    ASSERT_TRUE(created) << created.error().Text();
    ASSERT_TRUE(provided) << provided.error().Text();
    EXPECT_EQ(app->Identifier(), alice_.id);
    auto device = ServerDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ(app->DevicePubID(), device->Footer.Hash);
    EXPECT_TRUE(server().TakeViolations().empty());
    (void)app->Stop();
    if (established_first) {
      // Only the last new database stays, for the sign-in below.
      std::filesystem::remove(std::filesystem::path(DatabaseDir()) /
                              ("account_" + NewStorageName(before) + ".sqlite"));
    }
  }
  auto posts = ActionPosts(server(), "account/create-device-from-device");
  // Two rounds with two requests each: the first asks for the bootstrap and the second registers
  // the device.
  ASSERT_EQ(posts.size(), 4u);
  for (size_t i = 0; i < posts.size(); ++i) {
    // The rounds follow one another, so indices 0 and 2 are the first requests and 1 and 3 the
    // second ones.
    const bool first = i % 2 == 0;
    const bool has_bootstrap = std::any_of(posts[i].query.begin(), posts[i].query.end(),
                                           [](const auto& kv) { return kv.first == "bootstrap"; });
    EXPECT_EQ(has_bootstrap, first) << i;
    // A start value that tells a missing header from one that was sent with nothing in it.
    std::string hints = "absent";
    for (const auto& [name, value] : posts[i].headers) {
      if (name == "Server-Hints") hints = value;
    }
    // The first's is empty; the second's holds the device's hints (which are none).
    EXPECT_EQ(hints, first ? "" : util::Base64Std(quorhints::ServerHints().Serialize())) << i;
  }
  (void)app_->Stop();
  // The newest device is the one from the second round, and its database is the one that was kept.
  ExpectSignsInAs(ServerDevice()->Footer.Hash);
}

// The pairing counterpart of the password test with device events in the replies: the store must
// hold the id and hint of the device made here, not those of the established device that came
// along.
TEST_F(ProvisionTest, TheRepliesDeviceEventsAreNotTakenForTheNewDevice) {
  // Both replies carry alice's first device (the second one first of all); the new store's
  // local device is still the new one, which signs in.
  server().SetDeviceEventsInCreationReplies(true);
  Open();
  const auto before = AccountDatabaseFiles();
  auto id = app_->StartD2DRendezvous();
  ASSERT_TRUE(id);
  auto app = NewApp();
  auto provision = std::async(std::launch::async, [&] { return app_->ProvisionNewDevice(); });
  auto created = Drive([&] { return app->CreateDeviceFromRendezvous(*id, "t", "p", "r", ""); },
                       BothKeysPosted(*id));
  auto provided = Finish(std::move(provision));
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_TRUE(provided) << provided.error().Text();
  auto device = ServerDevice();
  ASSERT_TRUE(device);
  auto local = LocalDeviceRow(NewStorageName(before));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->id, device->Footer.Hash);
  EXPECT_EQ(local->hint, device->Header.Auxiliary.ServerHint);
  (void)app->Stop();
  (void)app_->Stop();
  ExpectSignsInAs(device->Footer.Hash);
}

// Plays the new device by hand with the same d2d functions, to read the payload exactly as app_
// sent it before any store is involved.
TEST_F(ProvisionTest, ThePayloadAsTheNewDeviceReadsIt) {
  Open();
  auto id = app_->StartD2DRendezvous();
  ASSERT_TRUE(id);
  auto provision = std::async(std::launch::async, [&] { return app_->ProvisionNewDevice(); });
  // The test plays the new device.
  auto r = quorapp::d2d::prepareForD2DRendezvous(*id);
  ASSERT_TRUE(r);
  // The established side waits for this key, as it encrypts the payload for it. Until it is posted
  // there is nothing to read in the payload slot.
  ASSERT_TRUE(quorapp::d2d::postPk(**r, quorapp::kSlotNew));
  // Follows the new device's order: the other side's key first, then the payload, base64 off, and
  // the box opened with the own secret key and the other's public key. Success thus also shows
  // that app_ holds the secret for the key it posted.
  auto payload = Drive([&]() -> Result<std::string> {
    QUOR_TRY_ASSIGN(Bytes other, quorapp::d2d::getPk(**r, quorapp::kSlotEstablished, *clock_, {}));
    QUOR_TRY_ASSIGN(std::string value,
                    quorapp::d2d::waitForGetContents(**r, quorapp::kSlotPayload, *clock_, {}));
    QUOR_TRY_ASSIGN(Bytes boxed, util::FromBase64Std(value));
    QUOR_TRY_ASSIGN(Bytes json, (*r)->dhKeyPair.DecryptForPublicKey(boxed, other));
    return std::string(json);
  }, BothKeysPosted(*id));
  // The other side is driven to its end before any assertion can leave the test.
  auto provided = Finish(std::move(provision));
  ASSERT_TRUE(payload) << payload.error().Text();
  ASSERT_TRUE(provided) << provided.error().Text();
  auto parsed = quorapp::d2d::UnmarshalPayload(*payload);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->EstablishedDeviceHint, alice_.seeded.Device().Header.Auxiliary.ServerHint);
  EXPECT_EQ(parsed->EstablishedDeviceHashID, alice_.seeded.Device().Footer.Hash);
  EXPECT_EQ(parsed->AccountHashID, alice_.seeded.Account().Footer.Hash);
  EXPECT_EQ(parsed->Username, "alice");
  EXPECT_LT(payload->find("\"accound_id\""), payload->find("\"accound_hint\""));
  // The rendezvous ended with the operation: cancelling now finds none.
  testing::LogCapture log(testing::CaptureSink::Form::kBody);
  app_->CancelRendezvous();
  EXPECT_TRUE(log.sink().Contains("warn: Cancelling before starting rendezvous"));
}

// Goes through the ways a wait can end without a result, one after another on the same two apps.
// Each step therefore also shows that the one before left nothing behind that hinders the next.
TEST_F(ProvisionTest, WaitsEndOnTimeCancelHaltAndRelayErrors) {
  Open();
  // Nothing arrives: read at once, then every 3 s, until 300 s have passed.
  auto id = app_->StartD2DRendezvous();
  ASSERT_TRUE(id);
  // Taken after the rendezvous is started, so the difference below covers ProvisionNewDevice
  // alone.
  const size_t before = RendezvousRequests();
  auto timed_out = Drive([&] { return app_->ProvisionNewDevice(); });
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Text(),
            "Timeout while getting rendezvous " + quorapp::d2d::getHashedRendezvousID(*id, "new"));
  // The post, a read at once, then a read after each wait of 3 s, within the 300 s.
  const size_t reads = RendezvousRequests() - before;
  // Includes the one post. At most 101: the post, a read at 0 s and reads at 3 s, 6 s and so on up
  // to 297 s. The lower bound is small because the clock may move several steps before a busy
  // machine gets to its next read.
  EXPECT_GE(reads, 3u);
  EXPECT_LE(reads, 1u + 100u);
  auto waits = clock_->Waits();
  // The 300 s wait marks where this operation begins among the recorded waits; the 3 s ones are
  // counted from there.
  auto deadline = std::find(waits.begin(), waits.end(), std::chrono::duration_cast<ManualClock::duration>(300s));
  ASSERT_NE(deadline, waits.end());
  // The post and the first read have no wait before them, hence minus 2: 101 requests need at
  // least 99 waits of 3 s.
  EXPECT_GE(std::count(deadline, waits.end(), std::chrono::duration_cast<ManualClock::duration>(3s)),
            static_cast<long>(reads) - 2);

  // A wrong id on the new device: both sides wait in vain.
  id = app_->StartD2DRendezvous();
  Bytes wrong = *id;
  // One changed bit gives entirely different slot keys, so each side posts and reads where the
  // other does not look.
  wrong[0] ^= 1;
  auto app = NewApp();
  auto other = std::async(std::launch::async, [&] { return app_->ProvisionNewDevice(); });
  // Runs without BothKeysPosted: with two different ids the condition could not come true, and the
  // clock would stand still until Finish gives up.
  auto both = Drive([&] { return app->CreateDeviceFromRendezvous(wrong, "t", "p", "r", ""); });
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().Text().starts_with("Timeout while getting rendezvous ")) << both.error().Text();
  auto established = Finish(std::move(other));
  ASSERT_FALSE(established);
  EXPECT_TRUE(established.error().Text().starts_with("Timeout while getting rendezvous "));

  // Cancel while waiting for "new"; then no rendezvous: warnings, twice, nothing changes.
  const size_t now = RendezvousRequests();
  id = app_->StartD2DRendezvous();
  // The clock is left alone in this step, so the return can come from the cancel and not from the
  // time limit.
  auto cancelled = std::async(std::launch::async, [&] { return app_->ProvisionNewDevice(); });
  while (RendezvousRequests() < now + 1) std::this_thread::yield();
  app_->CancelRendezvous();
  auto got = cancelled.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "Cancelled");
  {
    testing::LogCapture log(testing::CaptureSink::Form::kBody);
    app_->CancelRendezvous();
    app_->CancelRendezvous();
    EXPECT_EQ(log.sink().Count("warn: Cancelling before starting rendezvous"), 2);
  }
  // The cancelled rendezvous is gone, so this returns at once with an error and does not resume
  // it.
  auto none = app_->ProvisionNewDevice();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "ProvisionNewDevice failed: no rendezvous started");

  // Ids of the wrong length: nothing posted.
  const size_t posted = RendezvousRequests();
  for (size_t n : {19u, 21u}) {
    auto refused = app->CreateDeviceFromRendezvous(Bytes(n, 'x'), "t", "p", "r", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "Wrong rendezvous ID length");
  }
  // The length is checked before the first request, so a mistyped id costs nothing on the server.
  EXPECT_EQ(RendezvousRequests(), posted);

  // A relay error ends the wait at once.
  server().AddFault("GET", "rendezvous/*", loopback::Fault::Answer(404));
  // Called straight on the test thread with nobody moving the clock. If the error were retried
  // after a wait, the call would not return.
  auto relay = app->CreateDeviceFromRendezvous(Bytes(20, 'r'), "t", "p", "r", "");
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().Text(), "Invalid HTTP status: (404) 404 Not Found");

  // Halt while the new device waits for the established key.
  const size_t read_before = RendezvousRequests();
  // The loop below waits for two requests, the post of the own key and the first read, so the halt
  // falls into the wait for the established key.
  auto halted = std::async(std::launch::async, [&] {
    return app->CreateDeviceFromRendezvous(Bytes(20, 'h'), "t", "p", "r", "");
  });
  while (RendezvousRequests() < read_before + 2) std::this_thread::yield();
  (void)app->Stop();
  auto h = halted.get();
  ASSERT_FALSE(h);
  // A halt is not reported as "Cancelled" here: the wait ends without a key, and the message is
  // the one for a value that cannot be opened.
  EXPECT_EQ(h.error().Text(), "Error: EasyOpen failed");
}

// Open() is left out on purpose, so app_ has no account. Both calls must refuse before they touch
// the network.
TEST_F(ProvisionTest, WithoutAnAccountNothingIsDrawnOrPosted) {
  auto id = app_->StartD2DRendezvous();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "StartD2DRendezvous failed: no account is open");
  auto p = app_->ProvisionNewDevice();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "ProvisionNewDevice failed: no account is open");
  EXPECT_EQ(RendezvousRequests(), 0u);
}

TEST_F(ProvisionTest, ARefusedDeviceLeavesNoAccountAndANewRendezvousWorks) {
  Open();
  // The two faults line up with the two requests of one creation: a delay of 0 ms lets the first
  // through unchanged, and the 400 meets the second. The next round finds both used up and
  // succeeds.
  server().AddFault("POST", "action/account/create-device-from-device",
                    loopback::Fault::Delay(0ms));
  server().AddFault("POST", "action/account/create-device-from-device",
                    loopback::Fault::Answer(400, {{"Error-Message", "Device refused"}}));
  // One object for both rounds, to show that a refused creation does not spoil it for the next
  // attempt.
  auto app = NewApp();
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "again");
    auto id = app_->StartD2DRendezvous();
    ASSERT_TRUE(id);
    auto provision = std::async(std::launch::async, [&] { return app_->ProvisionNewDevice(); });
    auto created = Drive([&] { return app->CreateDeviceFromRendezvous(*id, "t", "p", "r", ""); },
                         BothKeysPosted(*id));
    // Holds in the refused round too: the established side is done once its payload is handed
    // over, and it does not learn whether the server took the device.
    ASSERT_TRUE(Finish(std::move(provision)));
    if (refused) {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().Text(), "Device refused");
      // The account identifier must still be the empty one, since it is set only for an account
      // that is really open.
      EXPECT_EQ(app->Identifier(), apptypes::AccountIdentifier{});
      auto fresh = NewApp();
      auto listed = fresh->EnumerateLocalAccounts();
      EXPECT_EQ(std::count(listed.begin(), listed.end(), alice_.id), 1);  // alice's first
    } else {
      ASSERT_TRUE(created) << created.error().Text();
      EXPECT_EQ(app->Identifier(), alice_.id);
    }
  }
  EXPECT_TRUE(server().TakeViolations().empty());
}

// Checks that the payload is examined first: a bad one must end the creation before a database
// file is made or a device is asked for.
TEST_F(ProvisionTest, AShortLevel2SecretIsRefusedBeforeAnythingIsReserved) {
  Bytes id(20, 's');
  auto app = NewApp();
  const auto before = AccountDatabaseFiles();
  // The test plays the established device.
  auto r = quorapp::d2d::prepareForD2DRendezvous(id);
  ASSERT_TRUE(r);
  ASSERT_TRUE(quorapp::d2d::postPk(**r, quorapp::kSlotEstablished));
  // Started before the payload exists, because the test needs this side's key to encrypt for it.
  // Its waits run on the clock that the two Drive calls below move.
  auto created = std::async(std::launch::async,
                            [&] { return app->CreateDeviceFromRendezvous(id, "t", "p", "r", ""); });
  auto pushed = Drive([&]() -> Result<void> {
    QUOR_TRY_ASSIGN(Bytes other, quorapp::d2d::getPk(**r, quorapp::kSlotNew, *clock_, {}));
    quorapp::D2DPayload p;
    p.Username = "alice";
    p.ServerURI = "localhost";
    // Half the required 32 bytes. The payload is otherwise encrypted and posted in the regular
    // way, so the refusal comes from its content and not from a failed decryption.
    p.Level2Secret = util::SecretBytes(Bytes(16, 'k'));
    util::SecretBytes json = quorapp::d2d::MarshalPayload(p);
    QUOR_TRY_ASSIGN(Bytes boxed, (*r)->dhKeyPair.EncryptForPublicKey(json.view(), other));
    return quorapphttp::PostRendezvous(quorapp::d2d::getHashedRendezvousID(id, ""),
                                       util::Base64Std(boxed));
  }, BothKeysPosted(id));
  // Not an assertion: the device being created must be driven to its end either way.
  EXPECT_TRUE(pushed) << pushed.error().Text();
  // The creation is already running; wrapping get() in Drive keeps the clock moving until it
  // returns.
  auto got = Drive([&] { return created.get(); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "rendezvous payload: level-2 secret of 16 bytes, expected 32");
  // Compares the whole set of names, so an empty leftover file would fail as well.
  EXPECT_EQ(AccountDatabaseFiles(), before);
  EXPECT_TRUE(ActionPosts(server(), "account/create-device-from-device").empty());
}

}  // namespace
}  // namespace quor::apptesting
