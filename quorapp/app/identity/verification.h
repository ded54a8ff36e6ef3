#pragma once

// Verification hashes: what two users compare outside the messenger to confirm that each
// sees the other's genuine key ring.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <string_view>

namespace quor::quorapp {

inline constexpr size_t kVerificationHashSize = 20;

// The first 20 bytes of SHA-256 over the user name, a 0 byte, the host name, a 0 byte and
// the key ring id (no length prefixes). Does not fail.
Result<Bytes> hashAccount(std::string_view username, std::string_view hostname,
                          BytesView key_ring_id);

}  // namespace quor::quorapp
