/*
 * Computes the nonces, sizes and keys of the attachment body and seals or opens it one section at
 * a time with libsodium. encryptSection and decryptSection check the key and allocate the result,
 * then pass raw buffers to section::SealInPlace and section::Open, which derive the nonce from the
 * index, run the secret box and log the section. Those two do not check the key's length, so their
 * callers must do it first. The logging switch is the one variable here that calls share.
 */
#include "quorlib/quorattach/format.h"

#include "quorlib/hasher/hmac.h"
#include "quorlib/quorattach/section.h"
#include "quorlib/quorattach/source.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/secretbox/sodium_init.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/hex.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace quor::quorattach {

// The libsodium calls below take bare pointers for nonce, key and MAC, so a size that differed
// would make them read or write past a buffer.
static_assert(kNonceSize == crypto_secretbox_NONCEBYTES);
static_assert(kKeySize == crypto_secretbox_KEYBYTES);
static_assert(kMACSize == crypto_secretbox_MACBYTES);

namespace {

// Relaxed order is enough, because no other data is published through this flag.
std::atomic<bool> section_logging{true};

// Ceiling of n / d for n >= 0, d > 0, without the overflow of (n + d - 1) / d.
int64_t CeilDiv(int64_t n, int64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

void LogSection(const SectionNonce& nonce, const char* mac, BytesView ciphertext) {
  if (!section_logging.load(std::memory_order_relaxed)) return;
  quorlog::Logf("nonce=%s mac=%s l(ct)=%zu ct=%s", util::HexLower(AsBytes(nonce)).c_str(),
                util::HexLower(BytesView(mac, kMACSize)).c_str(), ciphertext.size(),
                shortenedHex(ciphertext).c_str());
}

}  // namespace

SectionNonce NonceForSection(int64_t index) {
  SectionNonce nonce{};
  // Zig-zag: 0, -1, 1, -2, ... become 0, 1, 2, 3, ...
  uint64_t v = (static_cast<uint64_t>(index) << 1) ^ static_cast<uint64_t>(index >> 63);
  // Index 300 gives v = 600 (0x258): the low seven bits 0x58 with 0x80 set make d8, then 600 >> 7
  // = 4 ends it with 04. A 64-bit value needs at most ten groups, so i stays well inside the 24
  // bytes.
  size_t i = 0;
  while (v >= 0x80) {
    nonce[i++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  nonce[i] = static_cast<uint8_t>(v);
  return nonce;
}

Result<int64_t> ComputeCiphertextSize(int64_t plaintext_size) {
  int64_t size = 0;
  // Only the addition can overflow, since the product is about 1/8192 of the size. For 131073
  // bytes there are two sections, giving 131073 + 32 = 131105.
  if (plaintext_size < 0 ||
      __builtin_add_overflow(plaintext_size, CeilDiv(plaintext_size, kPlaintextSectionSize) * kMACSize,
                             &size)) {
    return Fail(InvalidPosition.WithText(Sprintf(
        "ComputeCiphertextSize(%lld): invalid position", static_cast<long long>(plaintext_size))));
  }
  return size;
}

Result<int64_t> ComputePlaintextSize(int64_t a, int64_t b) {
  if (a < 0 || b < a) {
    return Fail(InvalidPosition.WithText(Sprintf("ComputePlaintextSize(%lld, %lld): invalid position",
                                                 static_cast<long long>(a), static_cast<long long>(b))));
  }
  if (a == 0 && b == 0) return 0;
  // From 0 to 200032 is two sections, giving 200000; from 131088 to 200032 is one, giving 200016.
  // The minimum of 1 matters when a equals b and neither is 0.
  const int64_t sections = std::max<int64_t>(1, CeilDiv(b - a, kSealedSectionSize));
  return b - sections * kMACSize;
}

std::string shortenedHex(BytesView b) {
  // 41 bytes give 82 digits and stay whole; 42 would give 84. The shortened form is itself 16 + 3
  // + 64 = 83 characters.
  if (b.size() * 2 > 83) {
    return util::HexLower(b.substr(0, 8)) + "..." + util::HexLower(b.substr(b.size() - 32));
  }
  return util::HexLower(b);
}

util::SecretBytes RandomKey() {
  secretbox::InitSodium();
  util::SecretBytes key(kKeySize);
  randombytes_buf(key.data(), key.size());
  return key;
}

Result<void> CheckKey(const util::SecretBytes& key) {
  if (key.size() != kKeySize) return Failf("attachment key must be 32 bytes, got %zu", key.size());
  return Ok();
}

namespace section {

// `out` must have room for kMACSize + n bytes, with the plaintext already at out + kMACSize; the
// ciphertext replaces it there and the MAC fills the gap in front.
Result<void> SealInPlace(char* out, size_t n, int64_t index, const util::SecretBytes& key) {
  secretbox::InitSodium();
  const SectionNonce nonce = NonceForSection(index);
  auto* mac = reinterpret_cast<unsigned char*>(out);
  auto* text = mac + kMACSize;
  const int rc = crypto_secretbox_detached(text, mac, text, n, nonce.data(), key.data());
  if (rc != 0) {
    return Failf("Error encrypting section %lld: exit(%d)", static_cast<long long>(index), rc);
  }
  LogSection(nonce, out, BytesView(out + kMACSize, n));
  return Ok();
}

Result<void> Open(const char* sealed, size_t n, int64_t index, const util::SecretBytes& key,
                  char* plain) {
  secretbox::InitSodium();
  const SectionNonce nonce = NonceForSection(index);
  // This must come before the subtraction below, which would wrap for a shorter input. `plain`
  // needs room for n - kMACSize bytes.
  if (n <= static_cast<size_t>(kMACSize)) return Failf("ciphertext is too small to decrypt %zu", n);
  const BytesView ciphertext(sealed + kMACSize, n - kMACSize);
  // Logged before the box is opened, so a section that fails to authenticate leaves its line too.
  LogSection(nonce, sealed, ciphertext);
  const int rc = crypto_secretbox_open_detached(
      reinterpret_cast<unsigned char*>(plain), UData(ciphertext),
      reinterpret_cast<const unsigned char*>(sealed), ciphertext.size(), nonce.data(), key.data());
  if (rc != 0) {
    return Failf("Error decrypting section %lld: exit(%d)", static_cast<long long>(index), rc);
  }
  return Ok();
}

}  // namespace section

Result<Bytes> encryptSection(BytesView plain, int64_t index, const util::SecretBytes& key) {
  QUOR_TRY(CheckKey(key));
  Bytes sealed(plain.size() + kMACSize, '\0');
  if (!plain.empty()) std::memcpy(sealed.data() + kMACSize, plain.data(), plain.size());
  QUOR_TRY(section::SealInPlace(sealed.data(), plain.size(), index, key));
  return sealed;
}

Result<Bytes> decryptSection(BytesView sealed, int64_t index, const util::SecretBytes& key) {
  QUOR_TRY(CheckKey(key));
  // Input too short for a MAC gets an empty buffer here, and section::Open then reports its size.
  Bytes plain(sealed.size() > static_cast<size_t>(kMACSize) ? sealed.size() - kMACSize : 0, '\0');
  QUOR_TRY(section::Open(sealed.data(), sealed.size(), index, key, plain.data()));
  return plain;
}

Result<util::SecretBytes> computeMACKey(const util::SecretBytes& key) {
  QUOR_TRY(CheckKey(key));
  hasher::Hmac h(hasher::HmacDigest::kSha256, types::AttachmentMACKeyLabel);
  h.Update(key.view());
  util::SecretBytes mac_key(hasher::kHmacSha256Size);
  h.Sum(mac_key.span());
  return mac_key;
}

void SetSectionLogging(bool on) { section_logging.store(on, std::memory_order_relaxed); }

}  // namespace quor::quorattach
