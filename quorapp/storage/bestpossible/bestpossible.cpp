/*
 * Keeps level 2 secrets in the system keyring when its backend is valid, and in plaintext storage
 * when it is not. New settles that choice once, for the life of the object. With a valid keyring,
 * a read that fails there tries plaintext and moves what it finds into the keyring, so older
 * secrets migrate one by one as they are read.
 */
#include "quorapp/storage/bestpossible/bestpossible.h"

#include "quorapp/storage/keyring/keyring_storage.h"
#include "quorapp/storage/keyring/self_test.h"
#include "quorapp/storage/plaintext/plaintext.h"
#include "quorlib/quorlog/log.h"

namespace quor::storage::bestpossible {

namespace {
constexpr const char* kGetOp = "bestpossible.GetLevel2Secret";
constexpr const char* kSetOp = "bestpossible.SetLevel2Secret";
}  // namespace

void BestPossibleStorageImpl::WarnPlaintext(const char* op) {
  // The exchange returns the old value, so the warning appears once per object, even with several
  // threads and across reads and writes.
  if (!warned_.exchange(true)) {
    quorlog::Logf("warn: %s: keyring backend not valid, defaulting to plaintext", op);
  }
}

Result<symmetric::SymmetricKey> BestPossibleStorageImpl::GetLevel2Secret(std::string_view name) {
  if (!secureValid_) {
    WarnPlaintext(kGetOp);
    return insecureStorage_->GetLevel2Secret(name);
  }
  Result<symmetric::SymmetricKey> secure = secureStorage_->GetLevel2Secret(name);
  if (secure) return secure;

  quorlog::Logf("warn: %s: getting level2 from secure storage: %s", kGetOp, secure.error().c_str());
  quorlog::Logf("warn: %s: trying insecure storage", kGetOp);
  Result<symmetric::SymmetricKey> insecure = insecureStorage_->GetLevel2Secret(name);
  if (!insecure) {
    quorlog::Logf("error: %s: getting level2 from insecure storage: %s", kGetOp,
                  insecure.error().c_str());
    return insecure;
  }

  quorlog::Logf("debug: %s: couldn't get level2 from secure, but could from insecure", kGetOp);
  // Stored before it is removed below, so the secret is never missing from both places. If storing
  // fails, the read fails too, and the plaintext copy stays for another try.
  if (Result<void> moved = secureStorage_->StoreLevel2Secret(name, *insecure); !moved) {
    quorlog::Logf("error: %s: migrating from insecure to secure storage: %s", kGetOp,
                  moved.error().c_str());
    return Fail(moved.error());
  }
  // Only a warning, since the keyring already holds the key.
  if (Result<void> removed = insecureStorage_->RemoveLevel2Secret(name); !removed) {
    quorlog::Logf("warn: %s: removing level2 from insecure storage: %s", kGetOp,
                  removed.error().c_str());
  }
  return insecure;
}

Result<void> BestPossibleStorageImpl::StoreLevel2Secret(std::string_view name,
                                                        const symmetric::SymmetricKey& key) {
  // Unlike a read, a failed keyring write does not turn to plaintext.
  if (secureValid_) return secureStorage_->StoreLevel2Secret(name, key);
  WarnPlaintext(kSetOp);
  return insecureStorage_->StoreLevel2Secret(name, key);
}

Result<std::shared_ptr<AccountSecretStorage>> New() {
  keyringstorage::InitBackend();
  QUOR_TRY_ASSIGN(std::shared_ptr<RemovableSecretStorage> insecure, plaintext::New());
  return std::shared_ptr<AccountSecretStorage>(std::make_shared<BestPossibleStorageImpl>(
      std::move(insecure), keyringstorage::New(), keyringstorage::KeyringBackendValid()));
}

}  // namespace quor::storage::bestpossible
