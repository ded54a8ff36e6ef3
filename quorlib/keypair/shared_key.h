#pragma once

// The precomputed NaCl box key of one own secret key and one peer public key.

#include "quorlib/quorerr/error.h"
#include "quorlib/types/encrypter.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"

#include <optional>

namespace quor::keypair {

class KeyPair;

// 32 bytes: X25519 of the own secret key and the peer public key, then HSalsa20, as
// crypto_box_beforenm defines it. Both parties of a pair compute the same value and use it
// as an easy-secret-box key, so it is an Encrypter and a Decrypter.
//
// A SharedKeyArray made for a peer key that libsodium refuses (all-zero or of low order,
// whose shared secret anyone could guess) holds that refusal instead of a key: every
// Encrypt and Decrypt through it fails with the refusal, so nothing is ever sealed under a
// predictable key. Move-only; immutable; usable from several threads at once.
class SharedKeyArray final : public types::Encrypter, public types::Decrypter {
 public:
  // The size of the key.
  static constexpr size_t kSize = 32;
  // A key made of `key`, which must hold kSize bytes (a key derived elsewhere, such as the
  // secure exchange's). Error: "SharedKeyArray: key of %zu bytes, want 32".
  static Result<SharedKeyArray> FromBytes(util::SecretBytes key);

  SharedKeyArray(SharedKeyArray&&) noexcept = default;
  SharedKeyArray& operator=(SharedKeyArray&&) noexcept = default;
  SharedKeyArray(const SharedKeyArray&) = delete;
  SharedKeyArray& operator=(const SharedKeyArray&) = delete;

  // EasySeal under the 32 bytes, or the refusal.
  Result<Bytes> Encrypt(BytesView message) const override;
  // EasyOpen under the 32 bytes; a box that does not open gives "secretbox.EasyOpen failed".
  // A refused key gives the refusal.
  Result<Bytes> Decrypt(BytesView box) const override;

  // The refusal, when the peer key was refused.
  const std::optional<Error>& Refusal() const { return refused_; }
  // The 32 key bytes (empty when refused). Never log them.
  BytesView Key() const { return key_.view(); }

 private:
  friend class KeyPair;
  explicit SharedKeyArray(util::SecretBytes key) : key_(std::move(key)) {}
  explicit SharedKeyArray(Error refused) : refused_(std::move(refused)) {}

  util::SecretBytes key_;
  std::optional<Error> refused_;
};

}  // namespace quor::keypair
