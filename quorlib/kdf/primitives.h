#pragma once

// The two key derivation functions under the password key derivation: scrypt with the
// system's fixed cost parameters and HKDF with SHA-256.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"

#include <cstddef>
#include <cstdint>

namespace quor::kdf {

// The scrypt cost parameters of every password derivation; every device and every
// server-side record of an authentication public key depends on them.
inline constexpr uint64_t kScryptN = 16384;
inline constexpr uint32_t kScryptR = 8;
inline constexpr uint32_t kScryptP = 1;
inline constexpr size_t kScryptKeySize = 32;

// scrypt(password, salt, N=16384, r=8, p=1), 32 bytes (libsodium). About 16 MiB of working
// memory. Fails with "scrypt failed" only when that memory cannot be had.
Result<util::SecretBytes> Scrypt(BytesView password, BytesView salt);

// HKDF-SHA256 (RFC 5869, extract then expand) of `ikm` with `salt` and `info`, `length`
// bytes. An empty salt is the RFC's default salt. Fails with "HKDF failed" for a length
// above 8160 bytes or an empty `ikm`. Safe to call from several threads at once.
Result<util::SecretBytes> HkdfSha256(BytesView ikm, BytesView salt, BytesView info, size_t length);

}  // namespace quor::kdf
