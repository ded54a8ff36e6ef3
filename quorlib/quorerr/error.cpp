/*
 * Builds immutable error records and formats their texts. Wrap, Wrapf and WithText make a new
 * record that points to the old one as its cause and so keeps it alive; Is follows these pointers
 * and compares addresses, never text.
 */
#include "quorlib/quorerr/error.h"

#include <cstdio>
#include <vector>

namespace quor {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::nullopt, nullptr, nullptr}));
}

Error Error::NewPub(std::string text, PubInfo pub) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), pub, nullptr, nullptr}));
}

Error Error::Wrap(std::string_view step) const {
  std::string text;
  // The 9 is the length of " failed: ".
  text.reserve(step.size() + 9 + rep_->text.size());
  text.append(step).append(" failed: ").append(rep_->text);
  return WithText(std::move(text));
}

Error Error::Wrapf(const char* step_format, ...) const {
  va_list args;
  va_start(args, step_format);
  std::string step = Vsprintf(step_format, args);
  va_end(args);
  return Wrap(step);
}

Error Error::WithText(std::string text) const {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::nullopt, rep_, nullptr}));
}

Error Error::WithTextAs(std::string text, const Error& kind) const {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::nullopt, rep_, kind.rep_}));
}

// A kind is compared by itself; its own causes are not followed.
bool Error::Is(const Error& target) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get() || r->kind.get() == target.rep_.get()) return true;
  }
  return false;
}

std::string Vsprintf(const char* format, va_list args) {
  va_list copy;
  // The first vsnprintf uses up the list it gets, so it works on a copy and args stays usable for
  // the second pass.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string(format);
  // n leaves out the terminator: 255 characters fit in small, 256 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  // The + 1 makes room for the terminator, which lands on the string's own; without it the last
  // character would be cut.
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = Vsprintf(format, args);
  va_end(args);
  return out;
}

std::unexpected<Error> Failf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Vsprintf(format, args);
  va_end(args);
  return Fail(Error::New(std::move(text)));
}

}  // namespace quor
