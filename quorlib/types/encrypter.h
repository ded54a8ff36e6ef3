#pragma once

// The three one-operation key interfaces through which keys are handed to code that must
// not know what kind of key it holds: symmetric keys, precomputed box keys of key pairs and
// the password-derived key all encrypt and decrypt; signing key pairs and the derived key
// sign. Implementations are immutable while in use and may be called from several threads
// at once.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <string_view>

namespace quor::types {

class Encrypter {
 public:
  virtual ~Encrypter() = default;
  // The box of `message` under this key. Errors of the random source or of the key are
  // returned; no key material is part of an error text.
  virtual Result<Bytes> Encrypt(BytesView message) const = 0;
};

class Decrypter {
 public:
  virtual ~Decrypter() = default;
  // The message inside `box`, or an error when the box does not open under this key
  // (too short, wrong key, altered bytes). When the message is secret (an exported secret
  // key), the caller wipes it with util::Zero once it has taken what it needs.
  virtual Result<Bytes> Decrypt(BytesView box) const = 0;
};

class Signer {
 public:
  virtual ~Signer() = default;
  // The detached signature of `message` under `context` (the format of signkeypair/sign.h).
  virtual Result<Bytes> Sign(BytesView message, std::string_view context) const = 0;
};

}  // namespace quor::types
