#pragma once

// Text forms of identifiers towards the front end and in server addresses, and the plain
// base64 of byte payloads.

#include <string>
#include <string_view>

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

namespace quor::util {

// Standard base32 (RFC 4648, "A"-"Z", "2"-"7") with every trailing "=" removed. A 32-byte
// hash gives 52 characters.
std::string UserStrFromID(BytesView id);
// The inverse: pads with "=" to a multiple of 8, then decodes strictly. Lower case and
// other characters outside the alphabet fail with the decoder's error.
Result<Bytes> IDFromUserStr(std::string_view text);

// URL-safe base64 with "=" padding. A 32-byte id gives 44 characters.
std::string Str64FromID(BytesView id);
Result<Bytes> IDFromStr64(std::string_view text);

// Standard base64 with padding: byte payloads of the front end.
std::string Base64Std(BytesView data);
Result<Bytes> FromBase64Std(std::string_view text);

// Lower-case hex, and its strict inverse.
std::string HexLower(BytesView data);
Result<Bytes> FromHex(std::string_view text);

}  // namespace quor::util
