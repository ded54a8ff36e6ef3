// AccountPreferences, IsMutedByPreferences, EnumerateIntegrationProfiles, Ping and
// GetDevices through the application object.

#include "quorapp/client_backend/preferences/preferences.h"
#include "quorlib/types/integration.h"
#include "quorlib/util/idtext.h"
#include "testing/app/app_fixture.h"

#include <gtest/gtest.h>

namespace quor::apptesting {
namespace {

using loopback::Fault;

// Opens the fixture's account before each test and keeps a handle on its store, so that a test can
// write rows directly and read them back through the application object. A fatal failure in SetUp
// keeps gtest from running the test body.
class OperationsTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(Open());
    // The handle can only be fetched once Open has succeeded, so the order of these steps matters.
    auto backend = app_->backendFor("test");
    ASSERT_TRUE(backend);
    backend_ = *backend;
  }

  // Writes the preferences in a transaction of its own. The ASSERT macros return from this helper
  // only, so after a failure here the calling test still runs on.
  void StorePreferences(const quorapp::StringMap& prefs) {
    auto tx = backend_->StartWriteTransaction();
    ASSERT_TRUE(tx);
    auto set = client_backend::preferences::SetAccountPreferences(**tx, prefs);
    // Closed before the result of the write is checked, because a failing ASSERT_TRUE(set) would
    // return with the transaction still open.
    ASSERT_TRUE((*tx)->Close());
    ASSERT_TRUE(set) << set.error().Text();
  }

  std::shared_ptr<client_backend::ClientBackend> backend_;
};

TEST_F(OperationsTest, NoPreferencesStored) {
  auto prefs = app_->AccountPreferences();
  ASSERT_TRUE(prefs) << prefs.error().Text();
  EXPECT_TRUE(prefs->empty());
  // The ids are plain words, not 32-byte hashes: with nothing stored the answer must be false, not
  // an error.
  auto muted = app_->IsMutedByPreferences("org", "channel", "sender");
  ASSERT_TRUE(muted);
  EXPECT_FALSE(*muted);
  auto profiles = app_->EnumerateIntegrationProfiles();
  ASSERT_TRUE(profiles);
  EXPECT_TRUE(profiles->empty());
}

TEST_F(OperationsTest, MutedChannelReadFromTheStore) {
  const Bytes channel(32, '\x07');
  // The muted list is a JSON array of ids in their text form, here with one entry. The second key
  // has nothing to do with muting and shows that the whole map comes back unchanged.
  const quorapp::StringMap stored = {
      {"muted-channels", "[\"" + util::UserStrFromID(channel) + "\"]"},
      {"theme", "dark"},
  };
  StorePreferences(stored);
  auto prefs = app_->AccountPreferences();
  ASSERT_TRUE(prefs);
  EXPECT_EQ(*prefs, stored);
  // Only the channel id matches a stored value, so the true answer must come from the muted list.
  auto muted = app_->IsMutedByPreferences(Bytes(32, '\x01'), channel, Bytes(32, '\x02'));
  ASSERT_TRUE(muted);
  EXPECT_TRUE(*muted);
  // The same organisation and sender with a channel outside the list: this ties the answer above
  // to the channel id.
  auto other = app_->IsMutedByPreferences(Bytes(32, '\x01'), Bytes(32, '\x08'), Bytes(32, '\x02'));
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST_F(OperationsTest, IntegrationProfilesInStoreOrder) {
  // Stored in an order that is neither by id nor by content.
  const std::vector<Bytes> ids = {Bytes(32, 'z'), Bytes(32, 'a'), Bytes(32, 'm')};
  {
    // The block ends the write before the read below, which goes through the application object
    // and not through this transaction.
    auto tx = backend_->StartWriteTransaction();
    ASSERT_TRUE(tx);
    for (const Bytes& id : ids) {
      types::IntegrationProfile p;
      p.IntegrationPubID = id;
      p.Content = "content of " + id;
      ASSERT_TRUE(backend_->StoreIntegrationProfile(**tx, p));
    }
    ASSERT_TRUE((*tx)->Close());
  }
  auto profiles = app_->EnumerateIntegrationProfiles();
  ASSERT_TRUE(profiles) << profiles.error().Text();
  ASSERT_EQ(profiles->size(), ids.size());
  // The expected order is z, a, m, the order of insertion. Sorting by id would give a, m, z, and
  // so would sorting by content, since each content is the same prefix followed by the id.
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ((*profiles)[i]->Id, ids[i]);
    EXPECT_EQ((*profiles)[i]->Content, "content of " + ids[i]);
  }
}

TEST_F(OperationsTest, Ping) {
  // Each row pairs a server answer with the error text Ping must give. A 400 yields its
  // Error-Message header when there is one and "Server Error" when there is none; a 404 yields a
  // text that describes the response.
  const struct {
    std::optional<Fault> fault;
    std::string error;  // empty: success; "…" at the end: the text's beginning
  } cases[] = {
      {std::nullopt, ""},
      {Fault::Answer(400, {{"Error-Message", "Must Upgrade now"}}), "Must Upgrade now"},
      {Fault::Answer(400), "Server Error"},
      {Fault::Answer(404), "unknown HTTP response HTTPResponse: (404) 404 Not Found: …"},
  };
  for (const auto& c : cases) {
    // The row without a fault comes first, so that its ping meets a server on which this test has
    // set nothing.
    if (c.fault) server().AddFault("GET", "action/ping", *c.fault);
    auto ping = app_->Ping();
    if (c.error.empty()) {
      EXPECT_TRUE(ping) << ping.error().Text();
      continue;
    }
    // The wanted text is printed on failure to show which row of the table was running.
    ASSERT_FALSE(ping) << c.error;
    std::string want = c.error;
    if (want.ends_with("…")) {
      // Cuts the marker off by its length in bytes, not by one character: in UTF-8 the ellipsis
      // takes three bytes.
      want.resize(want.size() - std::string("…").size());
      EXPECT_TRUE(ping.error().Text().starts_with(want)) << ping.error().Text();
    } else {
      EXPECT_EQ(ping.error().Text(), want);
    }
  }
}

using GetDevicesTest = AppTest;

// Uses the plain AppTest fixture, because OperationsTest would open an account before the fault is
// in place.
TEST_F(GetDevicesTest, NoSessionBeforeTheServerAnswers) {
  // The session loop's first start-new-session fails, so no session exists yet.
  server().AddFault("GET", "action/start-new-session", Fault::Answer(500).Times(1000));
  auto app = NewApp();
  ASSERT_TRUE(app);
  auto devices = app->GetDevices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().Text(), "GetDevices: no session");
  // Drops what is left of the 1000 faults before the fixture is torn down.
  server().ClearFaults();
}

TEST_F(OperationsTest, GetDevicesListsTheServersDevices) {
  ASSERT_TRUE(app_->Ping());  // a session is open
  auto devices = app_->GetDevices();
  ASSERT_TRUE(devices) << devices.error().Text();
  ASSERT_EQ(devices->size(), 1u);
  // A device is identified by the footer hash of its device event, so the seeded event gives the
  // expected id.
  EXPECT_EQ((*devices)[0].DeviceID, alice_.seeded.Device().Footer.Hash);
  EXPECT_EQ((*devices)[0].DeviceName, "laptop");
}

// The transfer operations reach the account's own workers and rows: nothing is pending on
// a new account, a cancel of an unknown attachment is no error, and a download of an
// attachment the store does not hold fails before anything is queued.
TEST_F(OperationsTest, TransferOperationsOnTheOpenAccount) {
  auto pending = app_->EnumeratePendingAttachmentTransfers();
  ASSERT_TRUE(pending) << pending.error().Text();
  EXPECT_TRUE(pending->empty());
  const Bytes unknown(32, '\x07');
  EXPECT_TRUE(app_->CancelAttachmentDownload(unknown));
  EXPECT_TRUE(app_->CancelAttachmentUpload(unknown));
  auto started = app_->StartAttachmentDownload(unknown, Bytes(32, '\x01'), Bytes(32, '\x02'),
                                               Bytes(32, '\x03'));
  ASSERT_FALSE(started);
  // Only the prefix is compared; the rest of the text comes from the failed lookup.
  EXPECT_TRUE(started.error().Text().starts_with("FindAttachmentRowByHash failed: "))
      << started.error().Text();
  // Asked again after the failed start, to show that it left no pending transfer behind.
  pending = app_->EnumeratePendingAttachmentTransfers();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
}

}  // namespace
}  // namespace quor::apptesting
