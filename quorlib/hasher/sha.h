#pragma once

// SHA-256 of byte strings (OpenSSL; the digest is fetched once per process, and each thread
// keeps one digest context for all its digests).

#include "quorlib/util/bytes.h"

#include <array>
#include <cstdint>

namespace quor::hasher {

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

// The SHA-256 digest of `data`. Never fails: a failure inside the library (it can only run
// out of memory) ends the process, as an allocation failure would.
Sha256Digest Sha256(BytesView data);

// The same digest as a 32-byte string.
inline Bytes Sha256Bytes(BytesView data) { return Bytes(AsBytes(Sha256(data))); }

}  // namespace quor::hasher
