#pragma once

// The platform start-up hook that every new application object runs first.

#include "quorlib/quorerr/error.h"

namespace quor::quorapp::runtimesetup {

// Logs "RuntimeSetup for <os> os" and prepares what the platform needs; nothing is needed
// here, so it never fails.
Result<void> Setup();

}  // namespace quor::quorapp::runtimesetup
