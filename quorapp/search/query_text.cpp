#include "quorapp/search/query_text.h"

#include <cstddef>
#include <cstdint>

namespace quor::search {
namespace {

// The Unicode White_Space property.
bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// The length of the UTF-8 character at s[i] and its code point; a byte that does not
// begin a valid sequence is one character of its own, with a code point that is no space.
size_t NextChar(std::string_view s, size_t i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 1;
  char32_t c = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    len = 2, c = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, c = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    *cp = 0xfffd;
    return 1;
  }
  if (s.size() - i < len) {
    *cp = 0xfffd;
    return 1;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) {
      *cp = 0xfffd;
      return 1;
    }
    c = c << 6 | (b & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
    *cp = 0xfffd;
    return 1;
  }
  *cp = c;
  return len;
}

// `s` with every occurrence of `from` replaced by `to`.
std::string ReplaceAll(std::string_view s, char from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> splitQueryText(std::string_view text) {
  std::vector<std::string> terms;
  std::string term;
  bool quoted = false;
  auto endTerm = [&] {
    if (!term.empty()) terms.push_back(std::move(term));
    term.clear();
  };
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = NextChar(text, i, &cp);
    if (cp == '"') {
      quoted = !quoted;
    } else if (!quoted && IsWhiteSpace(cp)) {
      endTerm();
    } else {
      term.append(text.substr(i, len));
    }
    i += len;
  }
  endTerm();
  return terms;
}

std::string queryTextForFts(std::string_view text) {
  std::string out;
  for (const auto& term : splitQueryText(text)) {
    // The engine reads the expression as a C string: a NUL would cut it inside a string.
    std::string written = ReplaceAll(term, '\0', "");
    if (written.empty()) continue;
    // splitQueryText removes every double quote; doubling keeps the expression a valid
    // string should a quote ever reach here.
    written = ReplaceAll(written, '"', "\"\"");
    if (!out.empty()) out += ' ';
    out += "text:\"" + written + "\"*";
  }
  return out;
}

std::vector<std::string> queryTextForFilename(std::string_view text) {
  std::vector<std::string> patterns;
  for (const auto& term : splitQueryText(text)) {
    std::string p = ReplaceAll(term, '\\', "\\\\");
    p = ReplaceAll(p, '%', "\\%");
    p = ReplaceAll(p, '_', "\\_");
    patterns.push_back("%" + p + "%");
  }
  return patterns;
}

}  // namespace quor::search
