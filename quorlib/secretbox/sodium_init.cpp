#include "quorlib/secretbox/sodium_init.h"

#include "quorlib/quorlog/log.h"

#include <sodium.h>

#include <cstdlib>

namespace quor::secretbox {

void InitSodium() {
  // A function-local static is initialised exactly once, even when several threads arrive
  // at the same time; sodium_init() itself may be called again safely (it returns 1).
  static const bool ready = [] {
    if (sodium_init() < 0) {
      quorlog::Logf("critical: sodium_init failed");
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace quor::secretbox
