/*
 * Creates, imports and exports Ed25519 key pairs. The three factory functions fill local buffers,
 * check them and move them into the pair, so a pair exists only after its keys were produced
 * without error. Signing and verifying pass the stored keys to the free functions that own the
 * signature format.
 */
#include "quorlib/signkeypair/signkeypair.h"

#include "quorlib/secretbox/sodium_init.h"

#include <sodium.h>

#include <cstring>

namespace quor::signkeypair {

Result<Bytes> SignKeyPair::Sign(BytesView message, std::string_view context) const {
  return SignDetached(sk_.view(), message, context);
}

Result<void> SignKeyPair::Verify(BytesView message, BytesView signature,
                                 std::string_view context) const {
  return SignVerifyDetached(pk_, message, signature, context);
}

void SignKeyPair::Clear() {
  util::Zero(pk_);
  util::Zero(sk_.span());
}

// The encrypter gets a view of the stored secret, so no plaintext copy is made here.
Result<SignKeyPairExport> SignKeyPair::Export(const types::Encrypter& encrypter) const {
  QUOR_TRY_ASSIGN(Bytes encrypted, encrypter.Encrypt(sk_.view()));
  return SignKeyPairExport{pk_, std::move(encrypted)};
}

bool SignKeyPair::Equal(const SignKeyPair& other) const {
  return pk_ == other.pk_ && sk_.Equals(other.sk_.view());
}

Result<SignKeyPair> New() {
  // Libsodium has to be initialised before its random source is used.
  secretbox::InitSodium();
  Bytes pk(kPublicKeySize, '\0');
  util::SecretBytes sk(kSecretKeySize);
  if (crypto_sign_keypair(UData(pk), sk.data()) != 0) {
    return Fail("cryptosign.CryptoSignKeyPair error");
  }
  return SignKeyPair(std::move(pk), std::move(sk));
}

Result<SignKeyPair> NewFromSeed(BytesView seed) {
  // Libsodium takes the seed as a bare pointer and reads 32 bytes, so a shorter one would be read
  // past its end.
  if (seed.size() != kSeedSize) return Fail("cryptosign.CryptoSignSeedKeyPair error");
  secretbox::InitSodium();
  Bytes pk(kPublicKeySize, '\0');
  util::SecretBytes sk(kSecretKeySize);
  if (crypto_sign_seed_keypair(UData(pk), sk.data(), UData(seed)) != 0) {
    return Fail("cryptosign.CryptoSignSeedKeyPair error");
  }
  return SignKeyPair(std::move(pk), std::move(sk));
}

Result<SignKeyPair> Import(const types::Decrypter& decrypter, BytesView public_key,
                           BytesView encrypted_secret_key) {
  Result<Bytes> plain = decrypter.Decrypt(encrypted_secret_key);
  if (!plain) return Fail(plain.error());
  // Copied into the self-wiping buffer, then the working copy is wiped where it lies.
  util::SecretBytes sk(*plain);
  const size_t size = plain->size();
  util::Zero(*plain);
  // Checked after the wipe, so the plaintext is cleared on the error path too.
  if (size != kSecretKeySize) {
    return Failf("signkeypair.Import: secret key is %zu bytes, not %zu", size, kSecretKeySize);
  }
  return SignKeyPair(Bytes(public_key), std::move(sk));
}

}  // namespace quor::signkeypair
