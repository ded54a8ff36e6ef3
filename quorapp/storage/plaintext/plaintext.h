#pragma once

// The plaintext secret storage: each key is a file of exactly its 32 raw bytes, named after
// the storage name, in the directory of the configuration key "QuorLocalDatabaseDir". The
// fallback of the best-possible storage when the credential store is not usable.
//
// Files are written with permission bits 0600 inside a directory with bits 0700 (made so
// when it is created or found wider), and replaced whole (a new file renamed over the old
// one), so that a crash never leaves half a key. Reading accepts only a file of exactly 32
// bytes: anything else is an error, never a key filled up with zeros.

#include "quorapp/storage/storage.h"

#include <memory>
#include <string>
#include <string_view>

namespace quor::storage::plaintext {

class PlainTextStorageImpl final : public RemovableSecretStorage {
 public:
  explicit PlainTextStorageImpl(std::string database_dir) : databaseDir_(std::move(database_dir)) {}

  // Does nothing: no working copies are kept.
  void ClearWorkingStorage() override {}
  // The key in the file of `name`. Errors: "Error reading level2 key: %s" with the file
  // system's error, or saying that the file does not hold exactly 32 bytes.
  Result<symmetric::SymmetricKey> GetLevel2Secret(std::string_view name) override;
  // Writes the 32 key bytes as the file of `name`, replacing an earlier one. The file
  // system's errors are returned.
  Result<void> StoreLevel2Secret(std::string_view name,
                                 const symmetric::SymmetricKey& key) override;
  // Deletes the file of `name`; the file system's error when that fails (also when there is
  // no such file).
  Result<void> RemoveLevel2Secret(std::string_view name) override;

  // The file of `name`: the directory and the name joined by "/" and cleaned. A name that
  // is not a plain file name (empty, ".", "..", holding "/" or NUL) fails with
  // "invalid storage name %q".
  Result<std::string> FilePath(std::string_view name) const;

 private:
  std::string databaseDir_;
};

// A storage over the directory of QuorLocalDatabaseDir (read with MustGet: a missing key
// ends the process); an empty value fails with "no QuorLocalDatabaseDir specified".
Result<std::shared_ptr<RemovableSecretStorage>> New();

}  // namespace quor::storage::plaintext
