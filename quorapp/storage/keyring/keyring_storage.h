#pragma once

// The credential-store secret storage: each key is the generic credential
// "SecretStorage::<storage name>" of the platform's credential store, holding the standard
// base64 text (44 characters) of the 32 key bytes.

#include "keyring/keyring.h"
#include "quorapp/storage/storage.h"

#include <memory>
#include <string_view>

namespace quor::storage::keyringstorage {

// The service under which every key is kept.
inline constexpr std::string_view SECTION = "SecretStorage";

// Cannot delete: keys are never removed from the credential store.
class KeyringStorageImpl final : public AccountSecretStorage {
 public:
  explicit KeyringStorageImpl(std::shared_ptr<keyring::Provider> provider)
      : provider_(std::move(provider)) {}

  // Does nothing: no working copies are kept.
  void ClearWorkingStorage() override {}
  // The key of `name`. Errors: "Error reading level2 key: %s" around the provider's error
  // (which wraps wincred::ErrElementNotFound when there is no credential), "Error decoding
  // level2 key: %s" when the text is not standard base64 of exactly 32 bytes.
  Result<symmetric::SymmetricKey> GetLevel2Secret(std::string_view name) override;
  // Stores the key of `name`, replacing an earlier one; the provider's error unchanged.
  Result<void> StoreLevel2Secret(std::string_view name,
                                 const symmetric::SymmetricKey& key) override;

 private:
  std::shared_ptr<keyring::Provider> provider_;
};

// A storage over the platform's credential store.
std::shared_ptr<AccountSecretStorage> New();
// A storage over `provider` (tests put an in-memory provider here).
std::shared_ptr<AccountSecretStorage> NewWithProvider(std::shared_ptr<keyring::Provider> provider);

}  // namespace quor::storage::keyringstorage
