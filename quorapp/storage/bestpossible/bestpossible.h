#pragma once

// The best-possible secret storage: the credential store when it passed its start-up
// self-test, else the plaintext file. A key found only in the file while the credential
// store is usable is moved into the credential store and the file deleted.
//
// Which half is used is decided once, when the storage is made, from the process-wide
// self-test (keyring/self_test.h); a credential store that fails later makes calls fail
// rather than fall back to the file. When the file is in use, the storage says so in one
// warning line, the first time.

#include "quorapp/storage/storage.h"

#include <atomic>
#include <memory>
#include <string_view>

namespace quor::storage::bestpossible {

// Shared by every task of one application object; the storages it joins lock what they
// share, and this record has nothing else that changes but its one-time warning.
class BestPossibleStorageImpl final : public AccountSecretStorage {
 public:
  // `insecure` is the plaintext storage, `secure` the credential-store storage;
  // `secure_valid` says whether the credential store passed its self-test.
  BestPossibleStorageImpl(std::shared_ptr<RemovableSecretStorage> insecure,
                          std::shared_ptr<AccountSecretStorage> secure, bool secure_valid)
      : insecureStorage_(std::move(insecure)),
        secureStorage_(std::move(secure)),
        secureValid_(secure_valid) {}

  // Does nothing: no working copies are kept.
  void ClearWorkingStorage() override {}
  // Without a valid credential store: the plaintext storage's answer. With one: the
  // credential's key; failing that, the file's key, which is then stored as the credential
  // and the file deleted (a failed deletion is only logged). Errors: the file's read error
  // when the key is in neither place; the credential store's write error when the key
  // could not be moved (the file stays for the next attempt).
  Result<symmetric::SymmetricKey> GetLevel2Secret(std::string_view name) override;
  // The credential store's result when it is valid (no fallback to the file), else the
  // plaintext storage's.
  Result<void> StoreLevel2Secret(std::string_view name,
                                 const symmetric::SymmetricKey& key) override;

 private:
  // Logs, the first time only, that the plaintext fallback is in use.
  void WarnPlaintext(const char* op);

  std::shared_ptr<RemovableSecretStorage> insecureStorage_;
  std::shared_ptr<AccountSecretStorage> secureStorage_;
  const bool secureValid_;
  std::atomic<bool> warned_{false};
};

// Runs the credential store's start-up self-test if it has not run yet in this process,
// then joins the plaintext storage (its error returned unchanged) and the credential-store
// storage.
Result<std::shared_ptr<AccountSecretStorage>> New();

}  // namespace quor::storage::bestpossible
