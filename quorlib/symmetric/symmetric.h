#pragma once

// The 32-byte symmetric key: channel session keys and the per-account level-2 secret.
// A key is an immutable value; copies are explicit (Clone) and independent, and every copy
// wipes itself when it goes away.

#include "quorlib/quorerr/error.h"
#include "quorlib/types/encrypter.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"

#include <cstddef>

namespace quor::symmetric {

inline constexpr size_t kKeySize = 32;

// A secret-box key of exactly 32 bytes. It is an Encrypter and a Decrypter (easy secret
// boxes, secretbox/secretbox.h). All operations are const and may run concurrently.
class SymmetricKey final : public types::Encrypter, public types::Decrypter {
 public:
  SymmetricKey(SymmetricKey&&) noexcept = default;
  SymmetricKey& operator=(SymmetricKey&&) noexcept = default;
  SymmetricKey(const SymmetricKey&) = delete;
  SymmetricKey& operator=(const SymmetricKey&) = delete;

  // An independent copy of the key.
  SymmetricKey Clone() const { return SymmetricKey(key_.Clone()); }

  // The encrypter's Encrypt of the 32 key bytes, result and error passed through unchanged.
  // With every Encrypter of this system the result is a 72-byte easy secret box.
  Result<Bytes> CipherText(const types::Encrypter& encrypter) const;
  // Opens an easy secret box under this key; any failure is "EasyOpen failed".
  Result<Bytes> Decrypt(BytesView box) const override;
  // An easy secret box of `message` under this key (40 bytes longer than the message).
  Result<Bytes> Encrypt(BytesView message) const override;
  // The key hash: the labelled hash "key_hash", version 1, of the key bytes; always 43
  // bytes. It names the key without revealing it.
  Bytes Hash() const;
  // A fresh copy of the 32 raw key bytes, for the secret storages.
  util::SecretBytes Marshall() const { return key_.Clone(); }

 private:
  friend Result<SymmetricKey> NewFromRandom();
  friend SymmetricKey NewFromBytes(BytesView bytes);
  explicit SymmetricKey(util::SecretBytes key) : key_(std::move(key)) {}

  util::SecretBytes key_;  // exactly kKeySize bytes; empty only once moved from
};

// A new key of 32 bytes from the cryptographic random source.
Result<SymmetricKey> NewFromRandom();

// The key made of the first 32 bytes of `bytes`, a shorter input filled up with zero bytes.
// Only for key bytes read back from storage or received (the secret storages, a
// provisioning payload); new keys come from NewFromRandom.
SymmetricKey NewFromBytes(BytesView bytes);

// The key that CipherText produced, opened with the matching decrypter: the first 32 bytes
// of the plaintext, zero-filled when shorter. The decrypter's error is returned unchanged.
// The plaintext is wiped before return.
Result<SymmetricKey> NewFromCipherText(const types::Decrypter& decrypter, BytesView ciphertext);

}  // namespace quor::symmetric
