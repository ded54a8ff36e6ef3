#pragma once

// The query text of a search address as the channel statements use it: split into terms,
// written as a full-text expression for the message text, and as LIKE patterns for
// attachment file names. Pure functions; any task may call them.

#include <string>
#include <string_view>
#include <vector>

namespace quor::search {

// The terms of `text`, in order. One pass over its characters (UTF-8 code points; a byte
// that is no valid UTF-8 is kept and is no white space): a double quote
// opens a quoted stretch and the next one closes it; white space (Unicode White_Space, the
// no-break space included) outside a quoted stretch ends a term. Every double quote is
// removed from a term, and empty terms are dropped; a quoted stretch that is never closed
// runs to the end. Only white space or only quotes give no term.
std::vector<std::string> splitQueryText(std::string_view text);

// The full-text expression of `text` for the column text of fts_message: each term, its
// double quotes doubled, as text:"<term>"* (a phrase whose last word may be a prefix), the
// terms joined by single blanks, so that all must match. Empty when there is no term. The
// expression is always valid FTS5 syntax, whatever the text holds (a NUL character, which
// would end the expression early, is left out of its term); it is bound to the
// statement, never written into it.
std::string queryTextForFts(std::string_view text);

// One LIKE pattern per term (to be used with the escape character backslash): backslashes
// doubled, then "%" and "_" escaped with a backslash, wrapped in "%" on both sides, so
// that every term matches as a plain substring of a file name.
std::vector<std::string> queryTextForFilename(std::string_view text);

}  // namespace quor::search
