#include "quorappglue/glue/json_writer.h"

#include "quorlib/util/hex.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quor::glue {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when its first byte
// does not begin one.
size_t SequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto in = [&](size_t i, unsigned lo, unsigned hi) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  unsigned c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The bytes a JSON string holds as they are: printable ASCII but '"', '\\', <, > and &.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// The end of the run of plain bytes that starts at `i`: the first byte at or after `i`
// that is not plain, or the end of `text`. Sixteen bytes at a time where the processor
// allows it.
size_t PlainRunEnd(std::string_view text, size_t i) {
  const char* p = text.data();
  const size_t n = text.size();
#if defined(__SSE2__)
  // A byte below 0x20 or from 0x80 on is below 0x20 as a signed byte.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i special = _mm_cmplt_epi8(x, space);
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, quote));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, less));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, greater));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, ampersand));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) {
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
#endif
  while (i < n && kPlain[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

void AppendIndent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// What distinguishes the two modes: RPC replies pass integers through double precision and
// may be indented; websocket frames are compact and keep integers exact. Objects are
// written in the order of their type: byte order for nlohmann::json, the order members
// were added for nlohmann::ordered_json.
struct Mode {
  bool indent;
  bool exact_integers;
};

template <class Json>
void Write(std::string& out, const Json& v, Mode mode, int depth) {
  using value_t = nlohmann::json::value_t;
  const bool indent = mode.indent;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      if (mode.exact_integers) {
        out += std::to_string(v.template get<int64_t>());
      } else {
        AppendJSONNumber(out, static_cast<double>(v.template get<int64_t>()));
      }
      return;
    case value_t::number_unsigned:
      if (mode.exact_integers) {
        out += std::to_string(v.template get<uint64_t>());
      } else {
        AppendJSONNumber(out, static_cast<double>(v.template get<uint64_t>()));
      }
      return;
    case value_t::number_float:
      AppendJSONNumber(out, v.template get<double>());
      return;
    case value_t::string:
      AppendJSONString(out, v.template get_ref<const std::string&>());
      return;
    case value_t::binary:
      // Never produced by parsing; written as an empty array rather than failing.
      out += "[]";
      return;
    case value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) AppendIndent(out, depth + 1);
        Write(out, element, mode, depth + 1);
      }
      if (indent) AppendIndent(out, depth);
      out.push_back(']');
      return;
    }
    case value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      // nlohmann::json's object map is ordered by std::string comparison, which is byte
      // order.
      for (const auto& [key, member] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) AppendIndent(out, depth + 1);
        AppendJSONString(out, key);
        out += indent ? ": " : ":";
        Write(out, member, mode, depth + 1);
      }
      if (indent) AppendIndent(out, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

bool IsPlainCompactObject(std::string_view text, std::string_view absent_key) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  size_t i = 1;
  const size_t end = text.size() - 1;
  if (i == end) return true;  // {}
  // A string of plain bytes starting at i: its contents, i moved past it; nullopt if none.
  auto plain_string = [&]() -> std::optional<std::string_view> {
    if (i >= end || text[i] != '"') return std::nullopt;
    const size_t start = ++i;
    i = PlainRunEnd(text.substr(0, end), i);
    if (i >= end || text[i] != '"') return std::nullopt;
    return text.substr(start, i++ - start);
  };
  std::optional<std::string_view> previous;
  while (true) {
    std::optional<std::string_view> key = plain_string();
    if (!key || (previous && !(*previous < *key))) return false;
    if (!absent_key.empty() && *key == absent_key) return false;
    previous = key;
    if (i >= end || text[i++] != ':') return false;
    if (!plain_string()) return false;
    if (i == end) return true;
    if (text[i++] != ',') return false;
  }
}

namespace {

// The end of the run of ASCII bytes that starts at `i`: the first byte at or after `i` from
// 0x80 on, or the end of `text`. Eight bytes at a time.
size_t ASCIIRunEnd(std::string_view text, size_t i) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & kHighBits) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool IsValidUTF8(std::string_view text) {
  size_t i = ASCIIRunEnd(text, 0);
  while (i < text.size()) {
    size_t n = SequenceLength(text.substr(i));
    if (n == 0) return false;
    i = ASCIIRunEnd(text, i + n);
  }
  return true;
}

size_t ValidUTF8Size(std::string_view text) {
  size_t size = text.size();
  size_t i = ASCIIRunEnd(text, 0);
  while (i < text.size()) {
    size_t n = SequenceLength(text.substr(i));
    if (n == 0) {
      size += kReplacement.size() - 1;
      n = 1;
    }
    i = ASCIIRunEnd(text, i + n);
  }
  return size;
}

void AppendValidUTF8(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // The run of well-formed sequences from `i`, appended at once.
    size_t end = ASCIIRunEnd(text, i);
    size_t n = 0;
    while (end < text.size() && (n = SequenceLength(text.substr(end))) != 0) {
      end = ASCIIRunEnd(text, end + n);
    }
    out.append(text.data() + i, end - i);
    if (end == text.size()) return;
    out += kReplacement;
    i = end + 1;
  }
}

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(ValidUTF8Size(text));
  AppendValidUTF8(out, text);
  return out;
}

void AppendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    // A run of bytes written as they are, appended at once.
    const size_t plain = PlainRunEnd(text, i);
    if (plain != i) {
      out.append(text.data() + i, plain - i);
      i = plain;
      if (i == text.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:  // other bytes below 0x20, <, > and &
          out += "\\u00";
          util::AppendHexByte(out, c);
      }
      ++i;
      continue;
    }
    size_t n = SequenceLength(text.substr(i));
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::string_view seq = text.substr(i, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
    i += n;
  }
  out.push_back('"');
}

namespace {

// Writes a whole number of magnitude below 2^53 from its integer digits, the same text as
// the general path below: such a double is an integer exactly, and its neighbours lie at
// most 1 apart, so no shorter digits read back to it than its own without trailing zeros.
// False (nothing written) for other numbers and for -0.
bool AppendWholeNumber(std::string& out, double number) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (!(number > -kExact && number < kExact) || number != std::trunc(number)) return false;
  if (number == 0 && std::signbit(number)) return false;
  auto whole = static_cast<int64_t>(number);
  if (whole < 0) {
    out.push_back('-');
    whole = -whole;
  }
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, whole);
  const auto count = static_cast<size_t>(end - digits);
  const size_t exponent = count - 1;
  if (exponent < 6) {
    out.append(digits, count);
    return true;
  }
  size_t significant = count;
  while (digits[significant - 1] == '0') --significant;
  out.push_back(digits[0]);
  if (significant > 1) {
    out.push_back('.');
    out.append(digits + 1, significant - 1);
  }
  // 6 to 15: always two exponent digits.
  out += "e+";
  out.push_back(static_cast<char>('0' + exponent / 10));
  out.push_back(static_cast<char>('0' + exponent % 10));
  return true;
}

}  // namespace

void AppendJSONNumber(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  if (AppendWholeNumber(out, number)) return;
  // The shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  size_t e = sci.find('e');
  std::string_view exponent_text = sci.substr(e + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (exponent < -4 || exponent >= 6) {
    out.append(sci);
    return;
  }
  std::string_view mantissa = sci.substr(0, e);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  // The digits without the point: at most 17 of them.
  char digit_buf[32];
  size_t digit_count = 0;
  for (char c : mantissa) {
    if (c != '.') digit_buf[digit_count++] = c;
  }
  std::string_view digits(digit_buf, digit_count);
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  size_t int_len = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits.substr(0, int_len));
    out.push_back('.');
    out.append(digits.substr(int_len));
  }
}

std::string WriteJSON(const nlohmann::json& value, bool indent) {
  std::string out;
  Write(out, value, Mode{indent, false}, 0);
  return out;
}

void AppendJSON(std::string& out, const nlohmann::json& value, bool indent, int depth) {
  Write(out, value, Mode{indent, false}, depth);
}

std::string WriteFrameJSON(const nlohmann::ordered_json& value) {
  std::string out;
  Write(out, value, Mode{false, true}, 0);
  return out;
}

}  // namespace quor::glue
