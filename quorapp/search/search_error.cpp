/*
 * Turns failures into search errors and, at the end of an operation, into the text its caller
 * gets. panicError and panicErrorf log the underlying error as they wrap it and mark the result
 * with SearchErrorKind; abortText later looks for that mark to choose between the error's own text
 * and a general one, and logs the cause chain.
 */
#include "quorapp/search/search_error.h"

#include "quorlib/quorlog/log.h"

#include <cxxabi.h>

#include <cstdarg>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <typeinfo>
#include <vector>
#include <optional>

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

// The bare error becomes the cause of a search error with the same text, so the trace of abortText
// shows that text twice.
Error newSearchError(std::string text) { return panicError(Error::New(std::move(text))); }

bool IsSearchError(const Error& err) { return err.Is(SearchErrorKind); }

namespace {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  // A name that cannot be demangled is returned as it is.
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// One record: "search error: " before the first line and after every line break.
void LogTrace(const std::vector<std::string>& lines) {
  // The entries "a\nb" and "c" become one record of three lines, each with the prefix.
  std::string record;
  for (const std::string& line : lines) {
    if (!record.empty()) record += '\n';
    record += "search error: ";
    for (char c : line) {
      record += c;
      if (c == '\n') record += "search error: ";
    }
  }
  quorlog::Log(record);
}

}  // namespace

std::string abortText(const Error& err) {
  std::vector<std::string> chain;
  // Runs from the outermost error down to the one that has no cause.
  for (std::optional<Error> e = err; e; e = e->Cause()) chain.push_back(e->Text());
  std::string text;
  if (IsSearchError(err)) {
    quorlog::Logf("search error: %s", err.c_str());
    text = err.Text();
  } else {
    quorlog::Logf("search error: Panic: %s %s", Demangle(typeid(err).name()).c_str(), err.c_str());
    text = "Search failed";
  }
  LogTrace(chain);
  return text;
}

std::string abortTextOfException() {
  std::type_info* type = abi::__cxa_current_exception_type();
  const std::string name = type ? Demangle(type->name()) : "unknown";
  std::string what;
  try {
    // Rethrown only to reach its what(); an exception not derived from std::exception lands in the
    // second handler, where the type name stands in for the text.
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = name;
  }
  quorlog::Logf("search error: Panic: %s %s", name.c_str(), what.c_str());
  LogTrace({what});
  return "Search failed";
}

}  // namespace quor::search
