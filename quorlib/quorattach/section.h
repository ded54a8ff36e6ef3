#pragma once

// The section cipher without copies, for the readers of this package: sealing and opening
// in caller-given buffers. The key has been checked (CheckKey) by the caller.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/secret.h"

#include <cstddef>
#include <cstdint>

namespace quor::quorattach::section {

// Seals the `n` plaintext bytes at `out + kMACSize` in place as section `index`, writing the
// MAC to out[0, kMACSize). `out` holds n + kMACSize bytes.
Result<void> SealInPlace(char* out, size_t n, int64_t index, const util::SecretBytes& key);

// Opens the sealed section `sealed` of `n` bytes (n > kMACSize) as section `index` into
// `plain`, which holds n - kMACSize bytes; `plain` may be `sealed + kMACSize`.
Result<void> Open(const char* sealed, size_t n, int64_t index, const util::SecretBytes& key,
                  char* plain);

}  // namespace quor::quorattach::section
