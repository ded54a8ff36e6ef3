#include "quorapp/search/search_error.h"

#include "quorlib/quorlog/log.h"

#include <cstdarg>
#include <string_view>

namespace quor::search {

const Error SearchErrorKind = Error::New("search error");

namespace {

// One log line: line breaks of the text are written as blanks.
void LogOneLine(const Error& err) {
  std::string line = quorlog::CutValue(err.Text());
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  quorlog::Logf("error: search: %s", line.c_str());
}

}  // namespace

Error panicError(const Error& err) {
  LogOneLine(err);
  return err.WithTextAs(err.Text(), SearchErrorKind);
}

Error panicErrorf(const Error& err, const char* format, ...) {
  LogOneLine(err);
  va_list args;
  va_start(args, format);
  std::string text = Vsprintf(format, args);
  va_end(args);
  return err.WithTextAs(std::move(text), SearchErrorKind);
}

Error newSearchError(std::string text) { return panicError(Error::New(std::move(text))); }

bool IsSearchError(const Error& err) { return err.Is(SearchErrorKind); }

}  // namespace quor::search
