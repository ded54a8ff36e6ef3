/*
 * Builds the account in one pass over a store that is opened and closed here. Seeding comes first,
 * because the account hash and the events written locally are taken from its result. A failing
 * step ends the pass with its error, and nothing here undoes the steps before it.
 */
#include "testing/app/local_account.h"

#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/client_backend/bootstrap/bootstrap.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/dbutil/dbutil.h"
#include "quorlib/events/bucket.h"
#include "quorlib/signkeypair/signkeypair.h"

namespace quor::apptesting {

Result<LocalAccount> MakeLocalAccount(loopback::LoopbackServer& server,
                                      std::shared_ptr<storage::AccountSecretStorage> secrets,
                                      std::string username, std::string password) {
  LocalAccount made;
  made.id = {username, server.Options().host};
  QUOR_TRY_ASSIGN(made.storage_name, dbutil::FindStorageName());
  QUOR_TRY_ASSIGN(auto store, client_backend::ClientBackend::New(made.storage_name, secrets));
  QUOR_TRY_ASSIGN(signkeypair::SignKeyPair device_key, signkeypair::New());
  {
    // The block ends the adapter, which is built on the store, before the local writes begin.
    bootstrap::ClientBackendBootstrap adapter(*store);
    QUOR_TRY_ASSIGN(made.seeded, server.SeedAccount(adapter, loopback::SeedRequest{
                                                                 username, password, &device_key}));
  }
  events::EventBucket bucket;
  for (const events::Event& e : made.seeded.events) {
    bucket.push_back(e);
    // The bucket's events point at this store, so they are stored before it closes.
    bucket.back().SetBackend(store.get());
  }
  QUOR_TRY_ASSIGN(signkeypair::SignKeyPairExport exported,
                  client_backend::ExportSignKeyPair(*store, device_key));
  QUOR_TRY_ASSIGN(auto tx, store->StartWriteTransaction());
  // The outcome is held back so that the transaction is closed even when a write fails; an error
  // from closing is then reported first.
  Result<void> written = store->StoreLocalAccount(*tx, made.seeded.Account().Footer.Hash);
  if (written) {
    written = store->StoreSecret(*tx, "device-sign-key-pair-sk", exported.EncryptedSecretKey);
  }
  QUOR_TRY(tx->Close());
  QUOR_TRY(written);
  QUOR_TRY(store->StoreEventBucket(bucket));
  QUOR_TRY(store->Close());
  // Moved only now, since seeding and the export both use the key.
  made.device_key = std::make_shared<signkeypair::SignKeyPair>(std::move(device_key));
  return made;
}

}  // namespace quor::apptesting
