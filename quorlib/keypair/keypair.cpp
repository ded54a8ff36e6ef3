/*
 * Wraps libsodium's box functions in a key pair with two ways to encrypt. With a known peer, both
 * sides derive the same shared key and use it for secret boxes; with a recipient key alone, a
 * sealed box is made that the recipient's pair opens. Shared-key derivation and import cut or
 * zero-fill keys to 32 bytes, while sealing insists on the exact length. Paths that call libsodium
 * directly initialize it first.
 */
#include "quorlib/keypair/keypair.h"

#include "quorlib/pad/pad.h"
#include "quorlib/secretbox/secretbox.h"
#include "quorlib/secretbox/sodium_init.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quor::keypair {
namespace {

// The header states these sizes as plain numbers; a mismatch with libsodium must stop the build,
// because buffers are sized by them.
static_assert(kPublicKeySize == crypto_box_PUBLICKEYBYTES);
static_assert(kSecretKeySize == crypto_box_SECRETKEYBYTES);
static_assert(kSealOverhead == crypto_box_SEALBYTES);
static_assert(crypto_box_BEFORENMBYTES == secretbox::kKeySize);

// The first `size` bytes of `in`, filled up with zero bytes when shorter.
void CopyZeroFilled(BytesView in, uint8_t* out, size_t size) {
  std::memset(out, 0, size);
  const size_t n = std::min(in.size(), size);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n > 0) std::memcpy(out, in.data(), n);
}

}  // namespace

Result<SharedKeyArray> KeyPair::ComputeSharedKey(BytesView peer_public_key) const {
  SharedKeyArray shared = EncrypterForPublicKey(peer_public_key);
  if (shared.Refusal()) return Fail(*shared.Refusal());
  return shared;
}

SharedKeyArray KeyPair::EncrypterForPublicKey(BytesView peer_public_key) const {
  secretbox::InitSodium();
  std::array<uint8_t, kPublicKeySize> peer;
  CopyZeroFilled(peer_public_key, peer.data(), peer.size());
  // The derived key goes straight into a SecretBytes. The secret key's size is tested before the
  // call, since libsodium reads 32 bytes from the pointer whatever the real length.
  util::SecretBytes key(crypto_box_BEFORENMBYTES);
  // libsodium refuses peer keys of small order, whose shared secret is predictable.
  if (sk_.size() != kSecretKeySize ||
      crypto_box_beforenm(key.data(), peer.data(), sk_.data()) != 0) {
    return SharedKeyArray(Error::New("keypair.ComputeSharedKey: peer public key refused"));
  }
  return SharedKeyArray(std::move(key));
}

SharedKeyArray KeyPair::DecrypterForPublicKey(BytesView peer_public_key) const {
  // Both directions use the same key, as either side's secret with the other's public key gives
  // the same result.
  return EncrypterForPublicKey(peer_public_key);
}

Result<Bytes> KeyPair::EncryptForPublicKey(BytesView message, BytesView peer_public_key) const {
  return EncrypterForPublicKey(peer_public_key).Encrypt(message);
}

Result<Bytes> KeyPair::DecryptForPublicKey(BytesView box, BytesView peer_public_key) const {
  return DecrypterForPublicKey(peer_public_key).Decrypt(box);
}

Result<KeyPairExport> KeyPair::Export(const types::Encrypter& encrypter) const {
  QUOR_TRY_ASSIGN(Bytes encrypted, encrypter.Encrypt(sk_.view()));
  return KeyPairExport{pk_, std::move(encrypted)};
}

bool KeyPair::Equal(const KeyPair& other) const {
  return pk_ == other.pk_ && sk_.Equals(other.sk_.view());
}

Result<Bytes> KeyPair::Seal(BytesView message, BytesView recipient) const {
  // crypto_box_seal takes no key length and reads 32 bytes, so a shorter recipient key would be
  // read past its end.
  if (recipient.size() != kPublicKeySize) {
    return Failf("cryptobox.CryptoBoxSeal failed: recipient public key is %zu bytes, not %zu",
                 recipient.size(), kPublicKeySize);
  }
  secretbox::InitSodium();
  Bytes sealed(message.size() + kSealOverhead, '\0');
  const int rc = crypto_box_seal(UData(sealed), UData(message), message.size(), UData(recipient));
  if (rc != 0) return Failf("cryptobox.CryptoBoxSeal failed with error code: %d", rc);
  return sealed;
}

Result<Bytes> KeyPair::Open(BytesView sealed, const char* failure_format) const {
  // Exactly 48 bytes would be a sealed empty message, which is refused too. The test also keeps
  // the subtraction below from wrapping around; 49 bytes leave a message of 1.
  if (sealed.size() <= kSealOverhead) {
    return Failf("cryptobox.CryptoBoxSealOpen failed: sealed box of %zu bytes is too short",
                 sealed.size());
  }
  secretbox::InitSodium();
  Bytes message(sealed.size() - kSealOverhead, '\0');
  const int rc =
      crypto_box_seal_open(UData(message), UData(sealed), sealed.size(), UData(pk_), sk_.data());
  // `failure_format` must hold exactly one %d, for `rc`; the callers differ only in this text.
  if (rc != 0) return Failf(failure_format, rc);
  return message;
}

Result<Bytes> KeyPair::SealPublicKey(BytesView recipient_public_key) const {
  return Seal(pk_, recipient_public_key);
}

Result<Bytes> KeyPair::OpenSealedMessage(BytesView sealed) const {
  return Open(sealed, "cryptobox.CryptoBoxSealOpen failed with error code: %d");
}

Result<Bytes> KeyPair::EncryptWithPublicKey(BytesView message) const {
  QUOR_TRY_ASSIGN_WRAP(Bytes padded, "pad.PadPlaintext", pad::PadPlaintext(message));
  // Padding hides the exact length: 31 bytes pad to 32 and seal to 80, while 32 bytes pad to 64
  // and seal to 112.
  return Seal(padded, pk_);
}

Result<Bytes> KeyPair::DecryptWithSecretKey(BytesView sealed) const {
  QUOR_TRY_ASSIGN(Bytes padded, Open(sealed, "cryptobox.CryptoBoxSealOpen failed: %d"));
  QUOR_TRY_ASSIGN_WRAP(BytesView message, "pad.UnpadPlaintext", pad::UnpadPlaintext(padded));
  // Unpadding yields a view, so the bytes are copied before `padded` goes out of scope.
  return Bytes(message);
}

Result<KeyPair> New() {
  secretbox::InitSodium();
  Bytes pk(kPublicKeySize, '\0');
  util::SecretBytes sk(kSecretKeySize);
  if (crypto_box_keypair(UData(pk), sk.data()) != 0) return Fail("crypto_box_keypair failed");
  return KeyPair(std::move(pk), std::move(sk));
}

Result<KeyPair> Import(const types::Decrypter& decrypter, BytesView public_key,
                       BytesView encrypted_secret_key) {
  Result<Bytes> plain = decrypter.Decrypt(encrypted_secret_key);
  if (!plain) return Fail(plain.error());
  util::SecretBytes sk(kSecretKeySize);
  CopyZeroFilled(*plain, sk.data(), sk.size());
  // The decrypted secret is wiped from the ordinary buffer once copied; `plain` is not const for
  // this reason.
  util::Zero(*plain);
  Bytes pk(kPublicKeySize, '\0');
  CopyZeroFilled(public_key, reinterpret_cast<uint8_t*>(pk.data()), pk.size());
  return KeyPair(std::move(pk), std::move(sk));
}

}  // namespace quor::keypair
