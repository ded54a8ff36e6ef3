#pragma once

// The password key derivation. From the user name, a domain and the password every device
// derives the same two secrets: the Ed25519 authentication key pair, whose public key the
// server knows, and the 32-byte level-1 secret, which wraps the account's level-2 secret.
//
//   salt      = SHA-256(canonical array [user name, domain])
//   master    = scrypt(password, salt, N=16384, r=8, p=1), 32 bytes
//   seed      = HKDF-SHA256(master, salt = salt | "seed",   info = ""), 32 bytes
//   level-1   = HKDF-SHA256(master, salt = salt | "secret", info = ""), 32 bytes
//   key pair  = Ed25519 key pair of the seed
//
// Every device and every server-side authentication public key depends on these exact
// steps. The user name is used byte for byte (no case folding, trimming or normalisation).

#include "quorlib/quorerr/error.h"
#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/types/encrypter.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"

#include <string_view>

namespace quor::kdf {

// A password-derived key: the authentication key pair and the level-1 secret. It encrypts
// and decrypts with the level-1 secret and signs with the key pair. Move-only; belongs to
// the caller that made it, which clears it when done (its buffers also wipe themselves when
// destroyed). Not to be used by another thread after Clear.
class DerivedKey final : public types::Encrypter, public types::Decrypter, public types::Signer {
 public:
  DerivedKey(DerivedKey&&) noexcept = default;
  DerivedKey& operator=(DerivedKey&&) noexcept = default;
  DerivedKey(const DerivedKey&) = delete;
  DerivedKey& operator=(const DerivedKey&) = delete;

  // The derived Ed25519 public key (32 bytes): the account's authentication public key.
  Bytes AuthPubKey() const { return Bytes(pair_.Pk()); }
  // Overwrites the level-1 secret and both keys of the pair with zeros.
  void Clear();
  // Opens an easy secret box under the level-1 secret; "secretbox.EasyOpen failed" for a
  // wrong password as for damaged data.
  Result<Bytes> Decrypt(BytesView box) const override;
  // An easy secret box under the level-1 secret (how the level-2 secret is wrapped).
  Result<Bytes> Encrypt(BytesView message) const override;
  // A detached signature with the derived secret key.
  Result<Bytes> Sign(BytesView message, std::string_view context) const override;

  // The derived key pair, for its Equal, Export and Verify.
  const signkeypair::SignKeyPair& Pair() const { return pair_; }
  // The level-1 secret, for tests. Never log it.
  BytesView Level1Secret() const { return level1_.view(); }

 private:
  friend Result<DerivedKey> NewDerivedKey(std::string_view, std::string_view, std::string_view);
  DerivedKey(signkeypair::SignKeyPair pair, util::SecretBytes level1)
      : pair_(std::move(pair)), level1_(std::move(level1)) {}

  signkeypair::SignKeyPair pair_;
  util::SecretBytes level1_;  // 32 bytes
};

// Derives the key of `password` for `user_name` at `domain` (the ServiceDomain constant, or
// the server address for directory-managed accounts). Costs one scrypt run (about 16 MiB).
// Errors: those of scrypt and HKDF (none occurs with these fixed parameters short of memory
// exhaustion) and "cryptosign.CryptoSignSeedKeyPair error"; callers wrap them. Every
// intermediate secret is wiped on every way out.
Result<DerivedKey> NewDerivedKey(std::string_view user_name, std::string_view domain,
                                 std::string_view password);

}  // namespace quor::kdf
