#pragma once

// Hexadecimal texts of ids for error texts, log lines and schema names.

#include "quorlib/util/hex.h"

namespace quor::client_backend {

using util::HexLower;
using util::HexUpper;

// Lower-case hex of every byte ("%x").
inline std::string LowerHex(BytesView b) { return util::HexLower(b); }
// Upper-case hex of every byte ("%X").
inline std::string UpperHex(BytesView b) { return util::HexUpper(b); }

}  // namespace quor::client_backend
