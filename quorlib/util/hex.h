#pragma once

// Hexadecimal text of bytes: the one encoder every package uses, from the error model and
// the logger up. Header-only and free of dependencies, so that the lowest packages can use
// it without linking anything.

#include "quorlib/util/bytes.h"

#include <optional>
#include <string>
#include <string_view>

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

// Lower-case hex with a blank between bytes ("0a ff 3c"), as log lines write hashes.
inline std::string HexSpaced(BytesView data) {
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += HexLower(data.substr(i, 1));
  }
  return out;
}

// The value of one hex digit (either case), or -1.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes ("%XX" a byte) and, in form-encoded text (`plus_is_blank`), "+"
// as a blank. nullopt for a "%" not followed by two hex digits.
inline std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexDigitValue(s[i + 1]);
      const int lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quor::util
