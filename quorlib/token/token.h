#pragma once

// 24-byte random tokens: the RPC front's access token, the deletion token of each message.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <array>
#include <cstdint>

namespace quor::token {

using Token = std::array<uint8_t, 24>;

// 24 bytes from the cryptographic random source.
Result<Token> New();

inline BytesView View(const Token& t) { return AsBytes(t); }

}  // namespace quor::token
