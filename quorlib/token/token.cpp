#include "quorlib/token/token.h"

#include <sodium.h>

namespace quor::token {
namespace {

// sodium_init() once for the process; thread-safe through the static's initialisation.
// It returns 0 on first success, 1 when already done, -1 when the library cannot be used.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<Token> New() {
  if (!SodiumReady()) return Fail("sodium_init failed");
  Token t;
  // randombytes_buf reads the system's random source and delivers every byte or aborts.
  randombytes_buf(t.data(), t.size());
  return t;
}

}  // namespace quor::token
