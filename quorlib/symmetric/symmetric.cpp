/*
 * Implements the 32-byte key on top of the secret box functions. Each factory builds a full-size
 * wiping buffer and moves it into the key, and the operations lend out views of it.
 */
#include "quorlib/symmetric/symmetric.h"

#include "quorlib/hasher/hasher.h"
#include "quorlib/secretbox/secretbox.h"
#include "quorlib/secretbox/sodium_init.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace quor::symmetric {

// The key bytes go to the secret box unconverted, so both sizes must agree.
static_assert(kKeySize == secretbox::kKeySize);

Result<Bytes> SymmetricKey::CipherText(const types::Encrypter& encrypter) const {
  return encrypter.Encrypt(key_.view());
}

Result<Bytes> SymmetricKey::Decrypt(BytesView box) const {
  auto message = secretbox::EasyOpen(box, key_.view());
  // Replaces whatever the reason was with one fixed text, so callers cannot tell a wrong key from
  // a damaged box.
  if (!message) return Fail("EasyOpen failed");
  return std::move(*message);
}

Result<Bytes> SymmetricKey::Encrypt(BytesView message) const {
  return secretbox::EasySeal(message, key_.view());
}

Bytes SymmetricKey::Hash() const { return hasher::SumV1("key_hash", key_.view()); }

Result<SymmetricKey> NewFromRandom() {
  secretbox::InitSodium();
  util::SecretBytes key(kKeySize);
  randombytes_buf(key.data(), key.size());
  return SymmetricKey(std::move(key));
}

SymmetricKey NewFromBytes(BytesView bytes) {
  // A short input overwrites only the front, so the zero fill comes from this buffer.
  util::SecretBytes key(kKeySize);
  const size_t n = std::min(bytes.size(), kKeySize);
  // An empty view may hold a null pointer, which memcpy must not get even for length 0.
  if (n > 0) std::memcpy(key.data(), bytes.data(), n);
  return SymmetricKey(std::move(key));
}

Result<SymmetricKey> NewFromCipherText(const types::Decrypter& decrypter, BytesView ciphertext) {
  // Wiped where it lies: moving a short string out would leave its bytes behind.
  Result<Bytes> plain = decrypter.Decrypt(ciphertext);
  if (!plain) return Fail(plain.error());
  SymmetricKey key = NewFromBytes(*plain);
  util::Zero(*plain);
  return key;
}

}  // namespace quor::symmetric
