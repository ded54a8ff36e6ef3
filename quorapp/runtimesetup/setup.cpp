/*
 * Logs one line that names windows, then reports success.
 */
#include "quorapp/runtimesetup/setup.h"

#include "quorlib/quorlog/log.h"

namespace quor::runtimesetup {

Result<void> Setup() {
  quorlog::Logf("RuntimeSetup for windows os");
  return Ok();
}

}  // namespace quor::runtimesetup
