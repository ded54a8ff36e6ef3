/*
 * Keeps keys in a map under one mutex, cloning them on the way in and out so that the map and its
 * callers each hold their own.
 */
#include "quorapp/storage/volatile/volatile.h"

namespace quor::storage::volatilestorage {

Result<symmetric::SymmetricKey> VolatileStorageImpl::GetLevel2Secret(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  // The map's std::less<> lets a string_view be looked up without building a string.
  auto it = data_.find(name);
  if (it == data_.end()) return Fail("Not found");
  return it->second.Clone();
}

Result<void> VolatileStorageImpl::StoreLevel2Secret(std::string_view name,
                                                    const symmetric::SymmetricKey& key) {
  std::lock_guard<std::mutex> lock(mu_);
  data_.insert_or_assign(std::string(name), key.Clone());
  return Ok();
}

Result<void> VolatileStorageImpl::RemoveLevel2Secret(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = data_.find(name);
  // Erasing end() is undefined, and an unknown name counts as success.
  if (it != data_.end()) data_.erase(it);
  return Ok();
}

std::shared_ptr<RemovableSecretStorage> New() { return std::make_shared<VolatileStorageImpl>(); }

}  // namespace quor::storage::volatilestorage
