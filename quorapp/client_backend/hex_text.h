#pragma once

// Hexadecimal texts of ids for error texts, log lines and schema names.

#include <string>

#include "quorlib/util/bytes.h"

namespace quor::client_backend {

// Lower-case hex of every byte ("%x").
std::string LowerHex(BytesView b);
// Upper-case hex of every byte ("%X").
std::string UpperHex(BytesView b);

}  // namespace quor::client_backend
