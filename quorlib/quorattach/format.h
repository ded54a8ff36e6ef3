#pragma once

// The attachment body: the form in which an attachment is stored and served by the
// messaging server. Never change any of it: bodies already uploaded are read with it.
//
// The plaintext is cut into sections of kPlaintextSectionSize bytes (the last may be
// shorter; an empty plaintext has none, and no empty section ever ends a body). Section i
// is sealed on its own with libsodium's detached secret box (XSalsa20-Poly1305) under the
// 32-byte attachment key and the nonce of index i, and written as its 16-byte MAC followed
// by its ciphertext. The body is the sealed sections in index order with nothing between,
// before or after them: sealed section i starts at ciphertext offset i * kSealedSectionSize.
//
// Every section sealed or opened writes one log line "nonce=%x mac=%x l(ct)=%d ct=%v"
// (no secret in it); SetSectionLogging turns the line off for the whole process.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quor::quorattach {

inline constexpr int64_t kPlaintextSectionSize = 131072;  // 2^17
inline constexpr int64_t kMACSize = 16;
inline constexpr int64_t kSealedSectionSize = kPlaintextSectionSize + kMACSize;  // 131088
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kKeySize = 32;
// The size of the running MAC of a body (HMAC-SHA256).
inline constexpr size_t kCiphertextMACSize = 32;

using SectionNonce = std::array<uint8_t, kNonceSize>;

// The nonce of section `index`: the index as a zig-zag varint (2 * index for index >= 0,
// in 7-bit groups, lowest first, 0x80 on every byte but the last), then zeros up to 24
// bytes. Index 64 gives 80 01 00 ... 00.
SectionNonce NonceForSection(int64_t index);

// The body size of `plaintext_size` plaintext bytes: p + ceil(p / 131072) * 16. Fails, with
// InvalidPosition (source.h) as the cause, for a negative size or one whose body size would
// pass INT64_MAX.
Result<int64_t> ComputeCiphertextSize(int64_t plaintext_size);

// For ciphertext offsets 0 <= a <= b: 0 when both are 0, otherwise
// b - max(1, ceil((b - a) / 131088)) * 16. With a = 0 it turns the size of a whole body (or
// of whole sections) into its plaintext size, and the offset of a body's last byte into that
// of the plaintext's last byte. Fails, with InvalidPosition as the cause, when a < 0 or b < a.
Result<int64_t> ComputePlaintextSize(int64_t a, int64_t b);

// The log form of a byte string: its lower-case hex when that is at most 83 digits (up to
// 41 bytes), otherwise the hex of the first 8 bytes, "..." and the hex of the last 32.
std::string shortenedHex(BytesView b);

// A new attachment key: 32 bytes from libsodium's random source, which cannot fail once
// libsodium has started (a process without a random source ends at start-up).
util::SecretBytes RandomKey();

// Refuses keys of another length than kKeySize with
// "attachment key must be 32 bytes, got %d". Every entry point that takes a key checks it
// before libsodium sees the key: received keys come from other devices' messages.
Result<void> CheckKey(const util::SecretBytes& key);

// Seals one plaintext section as section `index`: the 16-byte MAC followed by the
// ciphertext. Fails on a key of the wrong length; a failure of the secret box gives
// "Error encrypting section %d: exit(%d)".
Result<Bytes> encryptSection(BytesView section, int64_t index, const util::SecretBytes& key);

// Opens sealed section `index` and returns its plaintext. Fails on a key of the wrong
// length, with "ciphertext is too small to decrypt %d" for 16 bytes or fewer, and with
// "Error decrypting section %d: exit(%d)" when it does not authenticate (wrong key, wrong
// index, altered bytes).
Result<Bytes> decryptSection(BytesView sealed, int64_t index, const util::SecretBytes& key);

// The key of the running MAC of attachment key `key`: HMAC-SHA256 keyed with the MAC-key
// label (types/constants.h) over the key bytes. Fails on a key of the wrong length.
Result<util::SecretBytes> computeMACKey(const util::SecretBytes& key);

// Turns the per-section log line on or off for the whole process; it is on at start.
// May be called from any thread.
void SetSectionLogging(bool on);

}  // namespace quor::quorattach
