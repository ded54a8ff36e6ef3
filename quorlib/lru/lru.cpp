/*
 * Forwards each lock operation to a std::shared_mutex that exists only when locking was enabled.
 */
#include "quorlib/lru/lru.h"

namespace quor::lru {

OptionalSharedMutex::OptionalSharedMutex(bool enabled)
    : mu_(enabled ? std::make_unique<std::shared_mutex>() : nullptr) {}

OptionalSharedMutex::~OptionalSharedMutex() = default;

void OptionalSharedMutex::lock() {
  if (mu_) mu_->lock();
}
// Reports success when disabled, so a std::unique_lock counts itself the owner and later calls
// unlock, which then does nothing.
bool OptionalSharedMutex::try_lock() { return mu_ ? mu_->try_lock() : true; }
void OptionalSharedMutex::unlock() {
  if (mu_) mu_->unlock();
}
void OptionalSharedMutex::lock_shared() {
  if (mu_) mu_->lock_shared();
}
bool OptionalSharedMutex::try_lock_shared() { return mu_ ? mu_->try_lock_shared() : true; }
void OptionalSharedMutex::unlock_shared() {
  if (mu_) mu_->unlock_shared();
}

}  // namespace quor::lru
