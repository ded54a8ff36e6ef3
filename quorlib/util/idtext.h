#pragma once

// Text forms of identifiers towards the front end and in server addresses, and the plain
// base64 of byte payloads.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/hex.h"

#include <string>
#include <string_view>

namespace quor::util {

// Standard base32 (RFC 4648, "A"-"Z", "2"-"7") with every trailing "=" removed. A 32-byte
// hash gives 52 characters.
std::string UserStrFromID(BytesView id);
// Appends the same text to `out`.
void AppendUserStrFromID(std::string& out, BytesView id);
// The inverse: pads with "=" to a multiple of 8, then decodes strictly: lower case, other
// characters outside the alphabet, "=" other than a writer's padding, and non-zero unused
// bits fail with "illegal base32 data at input byte %d". Every id has exactly one text.
Result<Bytes> IDFromUserStr(std::string_view text);

// The lenient reading of an id text that the RPC front gives its operations: carriage
// returns and line feeds are skipped, "=" is added up to a multiple of 8, and the text is
// decoded group by group up to the first group that does not decode (a character outside
// the upper-case alphabet, "=" anywhere but at the end, a count of characters that no
// writer produces). Returns the bytes of the complete groups before it, often none; unused
// low bits are not checked. A well-formed text gives what IDFromUserStr gives.
Bytes IDFromUserStrLenient(std::string_view text);

// URL-safe base64 with "=" padding. A 32-byte id gives 44 characters.
std::string Str64FromID(BytesView id);
// The inverse, as strict as IDFromUserStr (padding required, unused bits zero); fails with
// "illegal base64 data at input byte %d".
Result<Bytes> IDFromStr64(std::string_view text);

// The lenient reading of IDFromStr64's texts, as IDFromUserStrLenient: carriage returns
// and line feeds skipped, then groups of 4 characters decoded up to the first that does
// not decode (padding is not added: a short last group does not decode). Returns the bytes
// of the complete groups before it.
Bytes IDFromStr64Lenient(std::string_view text);

// Standard base64 with padding: byte payloads of the front end.
std::string Base64Std(BytesView data);
Result<Bytes> FromBase64Std(std::string_view text);

// Hex of either case to bytes; fails on an odd length or a character that is not a hex digit.
Result<Bytes> FromHex(std::string_view text);

}  // namespace quor::util
