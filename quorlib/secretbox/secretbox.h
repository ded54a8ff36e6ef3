#pragma once

// The easy secret box: NaCl's secret box (XSalsa20-Poly1305) that carries its own nonce.
//
//   nonce (24 random bytes) | authenticator (16) | ciphertext (message length)
//
// 40 bytes longer than the message; the last two fields are exactly the combined form of
// crypto_secretbox_easy. Every encryption under a shared secret ends here.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <cstddef>
#include <optional>

namespace quor::secretbox {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kMacSize = 16;
// How much longer a box is than its message.
inline constexpr size_t kOverhead = kNonceSize + kMacSize;

// Seals `message` under `key` with a fresh random nonce. The key must be exactly 32 bytes:
// any other length fails with "secretbox.EasySeal: key must be 32 bytes, got %d" and seals
// nothing (a short key would otherwise be filled up with predictable zero bytes).
Result<Bytes> EasySeal(BytesView message, BytesView key);

// Opens a box made by EasySeal. Returns the message, or nullopt when the box is shorter than
// 40 bytes or does not authenticate under the key; the cause is never told. Boxes are
// received data: a key that is not 32 bytes is taken as its first 32 bytes, a shorter one
// filled up with zero bytes, in a working copy that is wiped before return.
std::optional<Bytes> EasyOpen(BytesView box, BytesView key);

}  // namespace quor::secretbox
