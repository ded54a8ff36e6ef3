/*
 * Logs one debug line that names linux, then reports success.
 */
#include "quorapp/runtime_setup.h"

#include "quorlib/quorlog/log.h"

namespace quor::quorapp::runtimesetup {

Result<void> Setup() {
  quorlog::Logf("debug: RuntimeSetup for linux os");
  return {};
}

}  // namespace quor::quorapp::runtimesetup
