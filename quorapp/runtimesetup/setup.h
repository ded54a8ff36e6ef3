#pragma once

// The platform start-up hook that the application object calls first.

#include "quorlib/quorerr/error.h"

namespace quor::runtimesetup {

// Logs "RuntimeSetup for windows os"; there is nothing to set up, so it never fails.
Result<void> Setup();

}  // namespace quor::runtimesetup
