#include "quorapp/search/query_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>

namespace quor::search {
namespace {

// The character at s[i] (ICU's UTF-8 stepping: bytes that are no valid UTF-8 give a
// negative code point) and the offset after it.
struct Step {
  int32_t cp;
  size_t next;
};
Step NextAt(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  auto at = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(p, at, length, c);
  return {c, static_cast<size_t>(at)};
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
    const Step step = NextAt(text, i);
    if (step.cp == '"') {
      quoted = !quoted;
    } else if (!quoted && step.cp >= 0 && u_isUWhiteSpace(step.cp)) {
      endTerm();
    } else {
      term.append(text.substr(i, step.next - i));
    }
    i = step.next;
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
