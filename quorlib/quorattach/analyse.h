#pragma once

// One pass of the encrypting reader over a plaintext: what a new attachment records of its
// body, and what a transfer checks.

#include "quorlib/hasher/sha.h"
#include "quorlib/quorattach/source.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"

#include <cstdint>

namespace quor::quorattach {

struct Analysis {
  // The size of the attachment body.
  int64_t CiphertextLength = 0;
  // SHA-256 of the body.
  hasher::Sha256Digest CiphertextDigest{};
  // The body's running MAC (kCiphertextMACSize bytes).
  Bytes CiphertextMAC;
};

// Reads the whole body of `plaintext` under `key` once, from ciphertext offset 0, and
// returns its length, digest and MAC. The source is positioned by the reader (no rewind
// needed) and is not closed: its owner closes it, which for a checked file is the check.
// Fails with the key's error or the reader's read error as it stands.
Result<Analysis> Analyse(ReaderSeekerCloser& plaintext, const util::SecretBytes& key);

}  // namespace quor::quorattach
