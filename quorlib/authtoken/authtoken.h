#pragma once

// The authentication token: 32 fresh random bytes for every account or device
// authentication, signed together with the server's session token.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <array>
#include <cstdint>

namespace quor::authtoken {

inline constexpr size_t kSize = 32;
using AuthToken = std::array<uint8_t, kSize>;

// 32 bytes from the cryptographic random source. On an error of the source the token must
// not be used.
Result<AuthToken> New();

// The token's 32 bytes as a byte string view (valid while `token` lives).
inline BytesView View(const AuthToken& token) { return AsBytes(token); }

}  // namespace quor::authtoken
