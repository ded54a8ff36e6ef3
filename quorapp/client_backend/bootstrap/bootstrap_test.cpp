#include "quorapp/client_backend/bootstrap/bootstrap.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "quorapp/storage/volatile/volatile.h"
#include "quorlib/events/account.h"
#include "quorlib/events/account_key_ring.h"
#include "quorlib/events/bucket.h"
#include "quorlib/events/device.h"
#include "quorlib/events/server.h"
#include "quorlib/signkeypair/sign.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/canonical.h"
#include "testing/store/backend_fixture.h"

namespace quor::bootstrap {
namespace {

class BootstrapTest : public client_backend::testing::BackendFixture {
 protected:
  void SetUp() override {
    secrets_ = storage::volatilestorage::New();
    BackendFixture::SetUp();
  }
  Result<std::vector<events::Event>> Bootstrap() {
    Bytes token(32, '\x07');
    auto device = signkeypair::New();
    if (!device) return Fail(device.error());
    devicePublicKey_ = Bytes(device->Pk());
    clientBackendBootstrap adapter(*backend_);
    return BootstrapNewAccount(adapter, "alice", "chat.example", token, "laptop", "secret words",
                               "linux", "6.1", *device);
  }
  // What the application does once the server accepted the events: the local account, then
  // the four events with the server's times.
  void StoreAccepted(std::vector<events::Event>& ev) {
    for (auto& e : ev) e.Header.Auxiliary.ServerCreationTime = e.Header.ClientCreationTime;
    InWrite([&](client_backend::WriteTx& tx) {
      ASSERT_TRUE(backend_->StoreLocalAccount(tx, ev[1].Footer.Hash));
    });
    auto stored = backend_->StoreEventBucket(events::EventBucket(ev.begin(), ev.end()));
    ASSERT_TRUE(stored) << stored.error().Text();
  }
  static Result<void> SignedBy(const events::Event& e, BytesView public_key) {
    return signkeypair::SignVerifyDetached(public_key, util::JoinStringToBeSigned(e.PartsAsByteArrays()),
                                           e.Footer.Signature, types::EventSignatureContext);
  }
  Bytes devicePublicKey_;
};

TEST_F(BootstrapTest, FourChainedEventsThatVerify) {
  auto made = Bootstrap();
  ASSERT_TRUE(made) << made.error().Text();
  auto& ev = *made;
  ASSERT_EQ(ev.size(), 4u);
  ASSERT_NE(ev[0].As<events::EventPartServer>(), nullptr);
  auto* account = ev[1].As<events::EventPartAccount>();
  auto* ring = ev[2].As<events::EventPartAccountKeyRing>();
  auto* device = ev[3].As<events::EventPartDevice>();
  ASSERT_TRUE(account && ring && device);
  EXPECT_EQ(ev[0].Footer.Hash, events::ConstructServerEvent("chat.example").Footer.Hash);

  EXPECT_EQ(ev[1].Header.ParentHash, ev[0].Footer.Hash);
  EXPECT_EQ(ev[2].Header.ParentHash, ev[1].Footer.Hash);
  EXPECT_EQ(ev[3].Header.ParentHash, ev[1].Footer.Hash);
  EXPECT_TRUE(ev[2].Header.AuthorHash.empty());
  EXPECT_EQ(ev[3].Header.AuthorHash, ev[2].Footer.Hash);
  EXPECT_EQ(account->Username, "alice");
  EXPECT_EQ(device->AuthPubKey, devicePublicKey_);
  for (const auto& e : ev) EXPECT_TRUE(e.VerifyHash()) << e.EventType();

  auto self = SignedBy(ev[2], ring->SigPublicKey);
  EXPECT_TRUE(self) << self.error().Text();
  auto byRing = SignedBy(ev[3], ring->SigPublicKey);
  EXPECT_TRUE(byRing) << byRing.error().Text();

  // The bundle opens with the level-2 secret now in the secret storage.
  auto level2 = backend_->GetLevel2Secret();
  ASSERT_TRUE(level2) << level2.error().Text();
  auto bundle = level2->Decrypt(ring->Auxiliary.Keys);
  ASSERT_TRUE(bundle) << bundle.error().Text();
  auto parts = util::SplitStringToBeSigned(*bundle);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 4u);
  EXPECT_EQ((*parts)[0], ring->PublicKey);
  EXPECT_EQ((*parts)[2], ring->SigPublicKey);

  // The registered key ring is the signing one, under its final id; nothing is stored.
  ASSERT_TRUE(internals().initialKeyRingRow());
  EXPECT_EQ(internals().initialKeyRingRow()->Id, ev[2].Footer.Hash);
  EXPECT_FALSE(backend_->FindAccountKeyRingRowByHash(ev[2].Footer.Hash));

  // Accepted by the server, the four events are stored and verify against the store.
  StoreAccepted(ev);
  auto row = backend_->FindAccountKeyRingRowByHash(ev[2].Footer.Hash);
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_FALSE((*row)->Sig_secret_key.empty()) << "the own key ring keeps its secret keys";
}

TEST_F(BootstrapTest, StoreWithAKeyRingRefuses) {
  auto made = Bootstrap();
  ASSERT_TRUE(made) << made.error().Text();
  StoreAccepted(*made);

  auto again = Bootstrap();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "RegisterInitialKeyRing failed: There's already a KeyRing in the database");
}

TEST_F(BootstrapTest, StoreWithoutSecretStorageFailsAtTheSecrets) {
  secrets_.reset();
  Open();
  auto made = Bootstrap();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text().rfind("GenSecrets failed: ", 0), 0u) << made.error().Text();
}

}  // namespace
}  // namespace quor::bootstrap
