#include "quorapp/storage/storage.h"

namespace quor::storage {

// Out of line, so the interfaces' type information lives in this library alone.
AccountSecretStorage::~AccountSecretStorage() = default;
RemovableSecretStorage::~RemovableSecretStorage() = default;

}  // namespace quor::storage
