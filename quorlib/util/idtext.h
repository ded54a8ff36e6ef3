#pragma once

// Text forms of identifiers towards the front end and in server addresses, and the plain
// base64 of byte payloads.

#include <string>
#include <string_view>

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/hex.h"

namespace quor::util {

// Standard base32 (RFC 4648, "A"-"Z", "2"-"7") with every trailing "=" removed. A 32-byte
// hash gives 52 characters.
std::string UserStrFromID(BytesView id);
// The inverse: pads with "=" to a multiple of 8, then decodes strictly: lower case, other
// characters outside the alphabet, "=" other than a writer's padding, and non-zero unused
// bits fail with "illegal base32 data at input byte %d". Every id has exactly one text.
Result<Bytes> IDFromUserStr(std::string_view text);

// URL-safe base64 with "=" padding. A 32-byte id gives 44 characters.
std::string Str64FromID(BytesView id);
// The inverse, as strict as IDFromUserStr (padding required, unused bits zero); fails with
// "illegal base64 data at input byte %d".
Result<Bytes> IDFromStr64(std::string_view text);

// Standard base64 with padding: byte payloads of the front end.
std::string Base64Std(BytesView data);
Result<Bytes> FromBase64Std(std::string_view text);

// Hex of either case to bytes; fails on an odd length or a character that is not a hex digit.
Result<Bytes> FromHex(std::string_view text);

}  // namespace quor::util
