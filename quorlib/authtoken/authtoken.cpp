/*
 * Fills each token from libsodium's random generator, calling InitSodium first because libsodium
 * requires initialisation before use.
 */
#include "quorlib/authtoken/authtoken.h"

#include "quorlib/secretbox/sodium_init.h"

#include <sodium.h>

namespace quor::authtoken {

Result<AuthToken> New() {
  secretbox::InitSodium();
  AuthToken token;
  randombytes_buf(token.data(), token.size());
  return token;
}

}  // namespace quor::authtoken
