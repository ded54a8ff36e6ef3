#include "quorlib/util/strconv.h"

#include "quorlib/util/hex.h"

#include <cstdint>
#include <limits>
#include <string>

namespace quor::util {

void AppendEscapedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (c >= 0x20 && c < 0x7f) {
        out.push_back(static_cast<char>(c));
      } else {
        out += "\\x";
        AppendHexByte(out, c);
      }
  }
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) AppendEscapedByte(out, c);
  out.push_back('"');
  return out;
}

namespace {

std::unexpected<Error> SyntaxError(std::string_view text) {
  return Fail("parsing " + Quote(text) + ": invalid syntax");
}

std::unexpected<Error> RangeError(std::string_view text) {
  return Fail("parsing " + Quote(text) + ": value out of range");
}

// Parses the unsigned digits of `digits`; values above `max` are out of range. Errors
// name `whole`, the text as the caller gave it. As in a strict parser, a value that
// overflows is out of range even when a later byte is not a digit.
Result<uint64_t> ParseDigits(std::string_view digits, uint64_t max, std::string_view whole) {
  if (digits.empty()) return SyntaxError(whole);
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return SyntaxError(whole);
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (max - d) / 10) return RangeError(whole);
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  QUOR_TRY_ASSIGN(uint64_t n,
                  ParseDigits(digits, negative ? kMaxPositive + 1 : kMaxPositive, text));
  if (negative) return static_cast<int64_t>(0 - n);  // two's complement; -2^63 included
  return static_cast<int64_t>(n);
}

Result<int64_t> Atoi(std::string_view text) { return ParseInt64(text); }

Result<uint64_t> ParseUint64(std::string_view text) {
  return ParseDigits(text, std::numeric_limits<uint64_t>::max(), text);
}

}  // namespace quor::util
