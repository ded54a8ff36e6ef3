#pragma once

// Ed25519 signing key pairs: account key rings, device authentication keys and the
// password-derived authentication key. Signatures use the detached format of sign.h.

#include "quorlib/quorerr/error.h"
#include "quorlib/signkeypair/sign.h"
#include "quorlib/types/encrypter.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"

#include <string_view>

namespace quor::signkeypair {

// A signing key pair in the form in which it is stored and sent: the secret key encrypted
// by some Encrypter (104 bytes with the easy secret boxes of this system).
struct SignKeyPairExport {
  Bytes PublicKey;
  Bytes EncryptedSecretKey;
};

// An Ed25519 key pair: the 32-byte public key and the 64-byte libsodium secret key (the
// seed followed by the public key). Move-only; owners that share a pair hold it in a
// shared_ptr. A pair may be used by several threads at once as long as nobody clears it.
class SignKeyPair final : public types::Signer {
 public:
  SignKeyPair(SignKeyPair&&) noexcept = default;
  SignKeyPair& operator=(SignKeyPair&&) noexcept = default;
  SignKeyPair(const SignKeyPair&) = delete;
  SignKeyPair& operator=(const SignKeyPair&) = delete;

  // The public key (32 bytes for every pair made here).
  BytesView Pk() const { return pk_; }
  // The secret key, for SignDetached and tests. Never log it.
  BytesView SecretKey() const { return sk_.view(); }

  // SignDetached with the own secret key; this makes every pair a Signer.
  Result<Bytes> Sign(BytesView message, std::string_view context) const override;
  // SignVerifyDetached with the own public key.
  Result<void> Verify(BytesView message, BytesView signature, std::string_view context) const;
  // Overwrites both keys with zeros in place; their lengths stay.
  void Clear();
  // PublicKey = the public key, EncryptedSecretKey = the encrypter's Encrypt of the 64-byte
  // secret key; the encrypter's error is returned unchanged.
  Result<SignKeyPairExport> Export(const types::Encrypter& encrypter) const;
  // Both public keys and both secret keys equal byte for byte.
  bool Equal(const SignKeyPair& other) const;

 private:
  friend Result<SignKeyPair> New();
  friend Result<SignKeyPair> NewFromSeed(BytesView seed);
  friend Result<SignKeyPair> Import(const types::Decrypter& decrypter, BytesView public_key,
                                    BytesView encrypted_secret_key);
  SignKeyPair(Bytes pk, util::SecretBytes sk) : pk_(std::move(pk)), sk_(std::move(sk)) {}

  Bytes pk_;
  util::SecretBytes sk_;
};

// A fresh key pair (libsodium crypto_sign_keypair). Error: "cryptosign.CryptoSignKeyPair
// error".
Result<SignKeyPair> New();

// The key pair of a 32-byte seed (libsodium crypto_sign_seed_keypair); the same seed always
// gives the same pair. A seed of any other length, or a libsodium failure, gives
// "cryptosign.CryptoSignSeedKeyPair error". The caller wipes its seed.
Result<SignKeyPair> NewFromSeed(BytesView seed);

// The pair whose public key is `public_key` as given and whose secret key is what the
// decrypter makes of `encrypted_secret_key`. The decrypter's error is returned unchanged; a
// secret key that is not 64 bytes fails with "signkeypair.Import: secret key is %d bytes,
// not 64" before any use. Nothing checks that the two keys belong together.
Result<SignKeyPair> Import(const types::Decrypter& decrypter, BytesView public_key,
                           BytesView encrypted_secret_key);

}  // namespace quor::signkeypair
