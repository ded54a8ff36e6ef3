/*
 * Turns typed search text into one FTS5 phrase. SearchQueries cuts the text at white space and
 * passes each term through quoteIfNeeded, which keeps it bare if IsBare allows and otherwise
 * quotes it with AppendQuotedInside. The text is walked one decoded code point at a time, and a
 * negative code point marks bytes that are not valid UTF-8. No state outlives a call.
 */
#include "quorapp/fts/fts.h"

#include "quorapp/fts/utf8_step.h"
#include "quorlib/util/hex.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace quor::fts {
namespace {

bool IsBareword(int32_t cp) {
  if (cp > 127) return true;  // a valid code point beyond ASCII
  if (cp < 0) return false;   // bytes that are no valid UTF-8
  return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
         cp == '_';
}

bool IsBare(std::string_view term) {
  std::string_view body = term;
  if (!body.empty() && body.back() == '*') body.remove_suffix(1);
  // Compared after the asterisk is gone, so "AND*" is quoted as well; a lone "*" leaves an empty
  // body and becomes an empty string with the asterisk behind it.
  if (body.empty() || body == "AND" || body == "OR" || body == "NOT") return false;
  for (size_t i = 0; i < body.size();) {
    const Utf8Step step = NextAt(body, i);
    if (!IsBareword(step.cp)) return false;
    i = step.next;
  }
  return true;
}

// Appends the low `bytes` bytes of `value` as hex digits, most significant first.
void AppendHexDigits(std::string& out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    util::AppendHexByte(out, static_cast<unsigned char>(value >> (8 * i)));
  }
}

// Appends `s` (double quotes already doubled) as the inside of a quoted string.
void AppendQuotedInside(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Step step = NextAt(s, i);
    // Must come first: a negative code point would also pass the test for controls below 0x20,
    // which writes only one byte, while an invalid sequence may span several.
    if (step.cp < 0) {
      for (size_t k = i; k < step.next; ++k) {
        out.append("\\x");
        util::AppendHexByte(out, static_cast<unsigned char>(s[k]));
      }
    } else if (step.cp == '\\') {
      out.append("\\\\");
    } else if (step.cp == '\a') {
      out.append("\\a");
    } else if (step.cp == '\b') {
      out.append("\\b");
    } else if (step.cp < 0x20) {
      out.append("\\x");
      util::AppendHexByte(out, static_cast<unsigned char>(step.cp));
    } else if (!u_isprint(step.cp)) {
      if (step.cp <= 0xffff) {
        out.append("\\u");
        // Two bytes give four digits: U+200B is written as 20, then 0b.
        AppendHexDigits(out, static_cast<uint32_t>(step.cp), 2);
      } else {
        out.append("\\U");
        AppendHexDigits(out, static_cast<uint32_t>(step.cp), 4);
      }
    } else {
      out.append(s.substr(i, step.next - i));
    }
    i = step.next;
  }
}

}  // namespace

std::string quoteIfNeeded(std::string_view term) {
  if (IsBare(term)) return std::string(term);
  std::string doubled;
  doubled.reserve(term.size() + 2);
  for (char c : term) {
    doubled.push_back(c);
    if (c == '"') doubled.push_back('"');
  }
  std::string_view inside = doubled;
  // Inside the quotes an asterisk is plain text, so the last one is taken off here and put back
  // after the closing quote: a+b* becomes "a+b"*.
  const bool prefix = !inside.empty() && inside.back() == '*';
  if (prefix) inside.remove_suffix(1);
  std::string out;
  out.reserve(inside.size() + 3);
  out.push_back('"');
  AppendQuotedInside(out, inside);
  out.push_back('"');
  if (prefix) out.push_back('*');
  return out;
}

Queries SearchQueries(std::string_view text) {
  std::string expression;
  size_t term_start = 0;
  bool in_term = false;
  auto add_term = [&](std::string_view term) {
    // An empty expression means this is the first term, which gets the column name; the later ones
    // are joined to it by a plus sign.
    expression.append(expression.empty() ? "text:" : " + ");
    expression.append(quoteIfNeeded(term));
  };
  for (size_t i = 0; i < text.size();) {
    const Utf8Step step = NextAt(text, i);
    // Invalid bytes count as part of a term, and the sign test keeps their negative value from the
    // ICU call.
    const bool space = step.cp >= 0 && u_isUWhiteSpace(step.cp);
    if (space && in_term) {
      add_term(text.substr(term_start, i - term_start));
      in_term = false;
    } else if (!space && !in_term) {
      term_start = i;
      in_term = true;
    }
    i = step.next;
  }
  // A term that runs to the end of the text has no white space after it to close it in the loop.
  if (in_term) add_term(text.substr(term_start));
  Queries out;
  if (!expression.empty()) out.emplace(kMessageTable, std::move(expression));
  return out;
}

}  // namespace quor::fts
