#pragma once

// The in-memory secret storage: keys live in a map of this process and are gone with the
// storage object. Used by the temporary in-memory store of a directory-account set-up.

#include "quorapp/storage/storage.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quor::storage::volatilestorage {

// Keys by storage name. Safe to share between threads (one lock guards the map).
class VolatileStorageImpl final : public RemovableSecretStorage {
 public:
  // Does nothing: the map is the storage, not a working copy.
  void ClearWorkingStorage() override {}
  // A copy of the key stored under `name`, or "Not found".
  Result<symmetric::SymmetricKey> GetLevel2Secret(std::string_view name) override;
  // Stores a copy of `key` under `name`, replacing an earlier one. Never fails.
  Result<void> StoreLevel2Secret(std::string_view name,
                                 const symmetric::SymmetricKey& key) override;
  // Drops the key of `name`, if any. Never fails.
  Result<void> RemoveLevel2Secret(std::string_view name) override;

 private:
  std::mutex mu_;
  std::map<std::string, symmetric::SymmetricKey, std::less<>> data_;  // guarded by mu_
};

// A new storage with no keys.
std::shared_ptr<RemovableSecretStorage> New();

}  // namespace quor::storage::volatilestorage
