#pragma once

// Decimal number parsing with the rules of a strict parser: an optional sign, then one or
// more ASCII digits, nothing else; a value that does not fit is out of range.
// Errors read "parsing \"<text>\": invalid syntax" or "parsing \"<text>\": value out of range".

#include "quorlib/quorerr/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quor::util {

// Appends one byte as it stands inside a double-quoted text: quote, backslash and the C
// control escapes (\a \b \f \n \r \t \v) escaped, printable ASCII as it is, every other
// byte as \xNN.
void AppendEscapedByte(std::string& out, unsigned char c);

// The text as it appears in an error: double-quoted, each byte as AppendEscapedByte writes
// it, so that bytes from the network cannot bend a message.
std::string Quote(std::string_view text);

// True when `a` and `b` are equal once ASCII letters are folded to lower case; any other
// byte must match exactly (no locale, no Unicode folding). For HTTP tokens and header
// names, and for the case-blind member names of JSON bodies. Inline: header look-ups call
// it for every field, most of another size.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<int64_t> ParseInt64(std::string_view text);
// As ParseInt64, for the platform's int (64 bits here).
Result<int64_t> Atoi(std::string_view text);
// No sign allowed.
Result<uint64_t> ParseUint64(std::string_view text);

}  // namespace quor::util
