#pragma once

// The interfaces behind which every storage of an account's level-2 secret sits (the
// credential store, a plain file, memory, and the best-possible choice between the first
// two). Secrets are keyed by the account storage name.

#include "quorlib/quorerr/error.h"
#include "quorlib/symmetric/symmetric.h"

#include <string_view>

namespace quor::storage {

// A store of level-2 secrets. Called from the store of one account; whether one storage may
// be shared by several accounts' stores at once is up to the storage and said by it.
class AccountSecretStorage {
 public:
  virtual ~AccountSecretStorage();
  // Drops any working copy of a secret the storage keeps in memory. The storages of this
  // system keep none and do nothing here.
  virtual void ClearWorkingStorage() = 0;
  // The secret stored under `account_storage_name`, or an error when there is none or it
  // cannot be read.
  virtual Result<symmetric::SymmetricKey> GetLevel2Secret(
      std::string_view account_storage_name) = 0;
  // Stores `key` under `account_storage_name`, replacing any earlier secret.
  virtual Result<void> StoreLevel2Secret(std::string_view account_storage_name,
                                         const symmetric::SymmetricKey& key) = 0;
};

// A storage that can also forget a secret (the plain-file and in-memory storages; the
// credential-store storage cannot). Callers holding an AccountSecretStorage find out with
// dynamic_cast.
class RemovableSecretStorage : public AccountSecretStorage {
 public:
  ~RemovableSecretStorage() override;
  // Forgets the secret stored under `account_storage_name`; a later GetLevel2Secret of the
  // name fails.
  virtual Result<void> RemoveLevel2Secret(std::string_view account_storage_name) = 0;
};

}  // namespace quor::storage
