#include "quorapp/app/app.h"

#include "quorapp/updates/check.h"

namespace quor::quorapp {

// The one process-wide flag is the update check's own.
bool AutoUpdatesEnabled() { return updates::autoUpdatesEnabled.load(); }
void SetAutoUpdatesEnabled(bool enabled) { updates::autoUpdatesEnabled.store(enabled); }

}  // namespace quor::quorapp
