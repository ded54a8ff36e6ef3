#include "quorapp/search/query_text.h"

#include "quorapp/fts/utf8_step.h"

#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>

namespace quor::search {
namespace {

using fts::NextAt;
using fts::Utf8Step;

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
    const Utf8Step step = NextAt(text, i);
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
