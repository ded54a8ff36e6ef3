/*
 * Holds one process-wide flag, false at start, that threads may read and set without a lock.
 */
#include "quorapp/app.h"

#include <atomic>

namespace quor::quorapp {

namespace {
std::atomic<bool> auto_updates_enabled{false};
}  // namespace

bool AutoUpdatesEnabled() { return auto_updates_enabled.load(); }
void SetAutoUpdatesEnabled(bool enabled) { auto_updates_enabled.store(enabled); }

}  // namespace quor::quorapp
