#include "quorapp/app.h"

#include <atomic>

namespace quor::quorapp {

namespace {
std::atomic<bool> auto_updates_enabled{false};
}  // namespace

bool AutoUpdatesEnabled() { return auto_updates_enabled.load(); }

}  // namespace quor::quorapp
