#pragma once

// Hexadecimal text of bytes: the one encoder every package uses, from the error model and
// the logger up. Header-only and free of dependencies, so that the lowest packages can use
// it without linking anything.

#include <string>
#include <string_view>

#include "quorlib/util/bytes.h"

namespace quor::util {

// Appends the two hex digits of `c`, lower-case unless `upper`.
inline void AppendHexByte(std::string& out, unsigned char c, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 0x0f]);
}

// Two hex digits per byte ("%x" of a byte string), lower-case unless `upper`.
inline std::string Hex(BytesView data, bool upper) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) AppendHexByte(out, c, upper);
  return out;
}

// Lower-case hex ("%x").
inline std::string HexLower(BytesView data) { return Hex(data, false); }
// Upper-case hex ("%X").
inline std::string HexUpper(BytesView data) { return Hex(data, true); }

}  // namespace quor::util
