#pragma once

// Search errors: the failures of the search code, told apart from any other failure.
//
// The search code throws nothing: every fallible step returns a Result, and a failure that
// ends a search operation is a search error. The entries of the search (the operations of
// the search manager and the search task) answer a search error with its text and any
// other failure with a general text.

#include "quorlib/quorerr/error.h"

#include <string>

namespace quor::search {

// The kind every search error carries (Error::Is finds it); never returned itself.
extern const Error SearchErrorKind;

// Logs `err` as one line and returns the search error made from it: err's text, with err
// as its cause.
Error panicError(const Error& err);
// Logs `err` as one line and returns the search error whose text is the format filled with
// the values, with err as its cause (so err's own text reaches only the log).
Error panicErrorf(const Error& err, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A search error of its own, without an underlying failure: logged, as panicError.
Error newSearchError(std::string text);

// True when `err` is a search error, or wraps one.
bool IsSearchError(const Error& err);

}  // namespace quor::search
