#pragma once

// A store with an in-memory secret storage and helpers that make the local account with a
// real key ring (its level-2 secret in the storage), other accounts' key rings, and the
// rows of one organisation and channel. Tests only.

#include <memory>

#include "quorapp/storage/volatile/volatile.h"
#include "quorlib/keypair/keypair.h"
#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/symmetric/symmetric.h"
#include "testing/store/backend_fixture.h"
#include "testing/store/test_rows.h"

namespace quor::client_backend::testing {

// A key ring's key pairs, and its row with the secret keys sealed under `level2` (or, for
// another account's key ring, without secret keys).
struct TestKeyRing {
  std::shared_ptr<AccountKeyRingRow> row;
  std::shared_ptr<keypair::KeyPair> box;
  std::shared_ptr<signkeypair::SignKeyPair> sign;
};

class ViewsFixture : public BackendFixture {
 protected:
  ViewsFixture() {
    storage_ = storage::volatilestorage::New();
    secrets_ = storage_;
  }

  void SetUp() override {
    BackendFixture::SetUp();
    auto key = symmetric::NewFromRandom();
    ASSERT_TRUE(key);
    level2_ = std::make_shared<symmetric::SymmetricKey>(std::move(*key));
    ASSERT_TRUE(storage_->StoreLevel2Secret(kFixtureStorageName, *level2_));
    auto server = std::make_shared<ServerRow>();
    server->Id = kServer;
    server->Hostname = "messaging.test";
    Store(server);
  }

  // A key ring of `account` created at `time`; with secret keys when `own`.
  TestKeyRing KeyRing(BytesView id, BytesView account, uint64_t time, bool own) {
    TestKeyRing k;
    k.row = MakeKeyRing(id, account, time);
    k.box = std::make_shared<keypair::KeyPair>(std::move(*keypair::New()));
    k.sign = std::make_shared<signkeypair::SignKeyPair>(std::move(*signkeypair::New()));
    k.row->Public_key = k.box->PublicKey();
    k.row->Sig_public_key = Bytes(k.sign->Pk());
    if (own) {
      k.row->Secret_key = k.box->Export(*level2_)->EncryptedSecretKey;
      k.row->Sig_secret_key = k.sign->Export(*level2_)->EncryptedSecretKey;
    }
    return k;
  }

  // Stores an account of the server, and a first key ring for it created at time 10.
  TestKeyRing AddAccount(BytesView id, std::string name, bool local) {
    auto account = MakeAccount(id, std::move(name));
    account->Parent = kServer;
    Store(account);
    if (local) InWrite([&](WriteTx& tx) { ASSERT_TRUE(backend_->StoreLocalAccount(tx, id)); });
    TestKeyRing ring = KeyRing(Id(id[0], 'k'), id, 10, local);
    Store(ring.row);
    return ring;
  }

  const Bytes kServer = Id(1, 's');
  const Bytes kMe = Id(1, 'a');
  const Bytes kOther = Id(2, 'a');
  std::shared_ptr<storage::RemovableSecretStorage> storage_;
  std::shared_ptr<symmetric::SymmetricKey> level2_;
};

}  // namespace quor::client_backend::testing
