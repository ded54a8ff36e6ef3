#pragma once

// Curve25519 key pairs for public-key encryption: account key rings, the integration key of
// channel session keys and the short-lived keys of device-to-device provisioning.

#include "quorlib/keypair/shared_key.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/types/encrypter.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"

namespace quor::keypair {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSecretKeySize = 32;
// How much longer a sealed box is than its message (ephemeral public key and authenticator).
inline constexpr size_t kSealOverhead = 48;

// A key pair in the form in which it is stored and sent: the secret key encrypted by some
// Encrypter (72 bytes with the easy secret boxes of this system).
struct KeyPairExport {
  Bytes PublicKey;
  Bytes EncryptedSecretKey;
};

// A Curve25519 key pair: 32-byte public key, 32-byte secret key. Move-only; owners that
// share a pair hold it in a shared_ptr. Every operation is const and may run concurrently.
class KeyPair {
 public:
  KeyPair(KeyPair&&) noexcept = default;
  KeyPair& operator=(KeyPair&&) noexcept = default;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  // The 32-byte public key.
  BytesView Pk() const { return pk_; }
  Bytes PublicKey() const { return pk_; }
  // The 32-byte secret key, for tests. Never log it.
  BytesView SecretKey() const { return sk_.view(); }

  // The shared box key of the own secret key and `peer_public_key` (its first 32 bytes, a
  // shorter key filled up with zeros). Symmetric: A's secret with B's public key gives what
  // B's secret with A's public key gives. A peer key that libsodium refuses (all-zero or of
  // low order, also after the zero fill) fails with
  // "keypair.ComputeSharedKey: peer public key refused".
  Result<SharedKeyArray> ComputeSharedKey(BytesView peer_public_key) const;
  // The shared key with the peer as an Encrypter / Decrypter. For a refused peer key the
  // result holds the refusal, and each of its Encrypt and Decrypt calls fails with it.
  SharedKeyArray EncrypterForPublicKey(BytesView peer_public_key) const;
  SharedKeyArray DecrypterForPublicKey(BytesView peer_public_key) const;
  // One-call forms: an easy secret box to / from the peer under the shared key. Errors: the
  // refusal, "secretbox.EasyOpen failed".
  Result<Bytes> EncryptForPublicKey(BytesView message, BytesView peer_public_key) const;
  Result<Bytes> DecryptForPublicKey(BytesView box, BytesView peer_public_key) const;

  // PublicKey = the 32 public key bytes, EncryptedSecretKey = the encrypter's Encrypt of the
  // 32 secret key bytes; the encrypter's error is returned unchanged.
  Result<KeyPairExport> Export(const types::Encrypter& encrypter) const;
  // Both public keys and both secret keys equal byte for byte.
  bool Equal(const KeyPair& other) const;

  // The own public key in a sealed box to `recipient_public_key` (80 bytes). A recipient
  // key that is not 32 bytes fails with "cryptobox.CryptoBoxSeal failed: recipient public
  // key is %d bytes, not 32"; a libsodium failure (a refused recipient key) with
  // "cryptobox.CryptoBoxSeal failed with error code: %d".
  Result<Bytes> SealPublicKey(BytesView recipient_public_key) const;
  // Opens a sealed box addressed to this pair. A box of 48 bytes or fewer fails with
  // "cryptobox.CryptoBoxSealOpen failed: sealed box of %d bytes is too short"; one that does
  // not open with "cryptobox.CryptoBoxSealOpen failed with error code: %d".
  Result<Bytes> OpenSealedMessage(BytesView sealed) const;
  // Pads `message` to whole 32-byte blocks and seals it to the own public key. Errors:
  // "pad.PadPlaintext failed: %s" (an empty message), "cryptobox.CryptoBoxSeal failed with
  // error code: %d".
  Result<Bytes> EncryptWithPublicKey(BytesView message) const;
  // Opens a sealed box addressed to this pair and removes the padding. Errors: the
  // too-short refusal of OpenSealedMessage, "cryptobox.CryptoBoxSealOpen failed: %d",
  // "pad.UnpadPlaintext failed: %s".
  Result<Bytes> DecryptWithSecretKey(BytesView sealed) const;

 private:
  friend Result<KeyPair> New();
  friend Result<KeyPair> Import(const types::Decrypter& decrypter, BytesView public_key,
                                BytesView encrypted_secret_key);
  KeyPair(Bytes pk, util::SecretBytes sk) : pk_(std::move(pk)), sk_(std::move(sk)) {}

  Result<Bytes> Seal(BytesView message, BytesView recipient) const;
  Result<Bytes> Open(BytesView sealed, const char* failure_format) const;

  Bytes pk_;              // kPublicKeySize bytes
  util::SecretBytes sk_;  // kSecretKeySize bytes
};

// A fresh key pair from the cryptographic random source (crypto_box_keypair).
Result<KeyPair> New();

// The pair of a stored or received export: the public key is the first 32 bytes of
// `public_key`, the secret key the first 32 bytes of what the decrypter makes of
// `encrypted_secret_key`, each filled up with zero bytes when shorter. The decrypter's
// error is returned unchanged and no pair is made. Nothing checks that the keys belong
// together.
Result<KeyPair> Import(const types::Decrypter& decrypter, BytesView public_key,
                       BytesView encrypted_secret_key);

}  // namespace quor::keypair
