#pragma once

// The one error model of the code base.
//
// An Error is a cheap, shared, immutable value: a text, an optional public part (the
// number, permanence and retry delay that the server and the front end see), and an
// optional cause it was wrapped around. Copies share one identity. Shared error values
// (NoRowsAffected, Halting, the end of a stream, ...) are single objects made once and
// compared by identity with `==`, never by text: two errors with the same text made
// apart are different errors.
//
// Result<T> is std::expected<T, Error>, and cannot be ignored.

#include <chrono>
#include <cstdarg>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quor {

// The public part of an error: what a peer is told and may act on.
struct PubInfo {
  int number = 0;
  // A permanent failure will fail again in the same state; a transient one may succeed
  // when retried after `retry_delay`.
  bool permanent = true;
  std::chrono::milliseconds retry_delay{0};
};

class Error {
 public:
  // A new error with its own identity.
  static Error New(std::string text);
  // A new error with a public part.
  static Error NewPub(std::string text, PubInfo pub);
  // "<step> failed: <this error's text>", with this error as its cause. The public part,
  // if any, is not carried over: the wrapping error is a new statement about a step.
  Error Wrap(std::string_view step) const;
  // Wrap with a printf-style step: Wrapf("Find(%s)", id) gives "Find(<id>) failed: <text>",
  // with this error as its cause, so that Is() still finds what it wraps.
  Error Wrapf(const char* step_format, ...) const __attribute__((format(printf, 2, 3)));
  // A new error with `text` whose cause is this error (for texts other than "%s failed: %s").
  Error WithText(std::string text) const;
  // WithText, and the new error also counts as `kind` for Is() (a shared value naming a
  // class of errors), without `kind` entering the chain of causes: Cause() stays this
  // error. Only the new error carries the kind; errors wrapped around it find it by Is().
  Error WithTextAs(std::string text, const Error& kind) const;

  const std::string& Text() const { return rep_->text; }
  const char* c_str() const { return rep_->text.c_str(); }
  const std::optional<PubInfo>& Pub() const { return rep_->pub; }
  // The error this one was made from, if any.
  std::optional<Error> Cause() const {
    if (!rep_->cause) return std::nullopt;
    return Error(rep_->cause);
  }

  // True when `target` is this error or any error in its chain of causes, or the kind
  // given to one of them (WithTextAs).
  bool Is(const Error& target) const;

  // Identity: true only for copies of one error.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::optional<PubInfo> pub;
    std::shared_ptr<const Rep> cause;
    std::shared_ptr<const Rep> kind;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// std::expected<T, Error> that must be looked at.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

// Success of a Result<void>.
inline Result<void> Ok() { return {}; }

// The failure side of a Result, for `return Fail(err);`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
// A fresh error with the given text.
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error::New(std::move(text))); }
inline std::unexpected<Error> Fail(const char* text) { return Fail(Error::New(text)); }

// printf-style formatting into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Vsprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// A fresh error with a printf-style text.
std::unexpected<Error> Failf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quor

#define QUOR_CONCAT_INNER(a, b) a##b
#define QUOR_CONCAT(a, b) QUOR_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result) from the enclosing function when it failed.
#define QUOR_TRY(expr)                                          \
  do {                                                          \
    auto&& quor_try_result_ = (expr);                           \
    if (!quor_try_result_) {                                    \
      return ::quor::Fail(std::move(quor_try_result_).error()); \
    }                                                           \
  } while (0)

// QUOR_TRY_ASSIGN(auto x, expr): declares x with the value of `expr`, or returns its error.
#define QUOR_TRY_ASSIGN(lhs, expr) QUOR_TRY_ASSIGN_IMPL(QUOR_CONCAT(quor_try_, __LINE__), lhs, expr)
#define QUOR_TRY_ASSIGN_IMPL(tmp, lhs, expr)     \
  auto tmp = (expr);                             \
  if (!tmp) {                                    \
    return ::quor::Fail(std::move(tmp).error()); \
  }                                              \
  lhs = std::move(*tmp)

// QUOR_TRY_WRAP(step, expr): like QUOR_TRY, wrapping the error as "<step> failed: <cause>".
#define QUOR_TRY_WRAP(step, expr)                               \
  do {                                                          \
    auto&& quor_try_result_ = (expr);                           \
    if (!quor_try_result_) {                                    \
      return ::quor::Fail(quor_try_result_.error().Wrap(step)); \
    }                                                           \
  } while (0)

// QUOR_TRY_ASSIGN_WRAP(auto x, step, expr): QUOR_TRY_ASSIGN with the error wrapped by `step`.
#define QUOR_TRY_ASSIGN_WRAP(lhs, step, expr) \
  QUOR_TRY_ASSIGN_WRAP_IMPL(QUOR_CONCAT(quor_try_, __LINE__), lhs, step, expr)
#define QUOR_TRY_ASSIGN_WRAP_IMPL(tmp, lhs, step, expr) \
  auto tmp = (expr);                                    \
  if (!tmp) {                                           \
    return ::quor::Fail(tmp.error().Wrap(step));        \
  }                                                     \
  lhs = std::move(*tmp)
