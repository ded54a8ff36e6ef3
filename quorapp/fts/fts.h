#pragma once

// The full-text expression of a synchronous message search: the free text the user typed,
// turned into one FTS5 phrase over the column "text" of a channel's table "fts_message".

#include <map>
#include <string>
#include <string_view>

namespace quor::fts {

// Table name to full-text expression.
using Queries = std::map<std::string, std::string>;

// The table every expression is made for.
inline constexpr std::string_view kMessageTable = "fts_message";

// Splits `text` into terms at runs of Unicode white space and joins their written forms
// (quoteIfNeeded) into "text:<t1> + <t2> + ...": one phrase in the column "text", its terms
// next to each other in this order. The result holds the one pair kMessageTable and that
// expression, or nothing when the text holds no term (the caller then runs no query).
// Never fails, and FTS5 accepts every expression it makes, whatever the text.
Queries SearchQueries(std::string_view text);

// The written form of one term (a run of non-white-space characters).
// Bare, as it stands, when every character is an FTS5 bareword character (an ASCII letter
// or digit, "_", a code point above 127), apart from one trailing "*" after at least one of
// them (a prefix search), and the term is not one of the operators AND, OR and NOT.
// Otherwise a double-quoted string: each double quote doubled, each backslash written
// twice, characters that are not printable written as escapes (a byte outside valid UTF-8
// as \xNN, bell and backspace as \a and \b, other controls below 0x20 as \xNN, any other
// character that is not printable as \uNNNN, or \UNNNNNNNN beyond the basic plane; hex in
// lower case); a trailing "*" is left out of the string and written after it, a prefix
// search for the string.
std::string quoteIfNeeded(std::string_view term);

}  // namespace quor::fts
