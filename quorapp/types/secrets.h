#pragma once

// An account's key material as it is made or re-wrapped, ready to be sent to the server.
// Every member is public or encrypted: nothing here needs wiping.

#include "quorlib/keypair/keypair.h"
#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/util/bytes.h"

namespace quor::apptypes {

struct Secrets {
  // The key ring's box key pair, its secret key encrypted under the level-2 secret.
  keypair::KeyPairExport KeyPairExport;
  // The key ring's signing key pair, exported the same way.
  signkeypair::SignKeyPairExport SignKeyPairExport;
  // The level-2 secret wrapped under the password-derived level-1 secret.
  Bytes EncryptedLevel2Secret;
  // The password-derived authentication public key.
  Bytes AuthPubKey;
  // The key ring's key bundle sealed under the level-2 secret; empty after a re-wrap.
  Bytes Keys;
};

}  // namespace quor::apptypes
