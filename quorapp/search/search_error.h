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

// What an entry of the search (a search-manager operation, the search task) answers for a
// failure that ends it, and logs. A search error gives its text, logged "search error: %s";
// any other error gives "Search failed", logged "search error: Panic: %T %v" (its type and
// text). Then one log record of the failure's cause chain, every line of it beginning with
// "search error: ".
std::string abortText(const Error& err);
// The same for the exception being handled (call inside a catch block): "Search failed",
// logged "search error: Panic: %T %v" with the exception's demangled type and its what()
// (or its type alone), then the record of its text.
std::string abortTextOfException();

}  // namespace quor::search
