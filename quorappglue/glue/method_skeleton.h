#pragma once

// What the Run of every session-bound method has in common: the session check has already
// given it its session; it calls one operation of the session's application object, passes
// that operation's error on unchanged, and turns the value into one of the result forms.
// A method is then its argument conversions and the form of its answer.

#include "quorappglue/glue/method_table.h"
#include "quorappglue/glue/session_registry.h"
#include "quorlib/util/secret.h"

#include <nlohmann/json.hpp>

#include <type_traits>
#include <utility>

namespace quor::glue {

// The session's conversions (and through them its application object). Only for methods
// whose record carries a SessionID: the session check has set ctx.session.
inline const QuorGlue& GlueOf(const CallContext& ctx) { return ctx.session->Glue(); }

// The account identifier of a record's `Username` and `ServerURI`.
inline apptypes::AccountIdentifier AccountIdentifierOf(const std::string& username,
                                                       const std::string& server_uri) {
  return apptypes::AccountIdentifier{.Username = username, .ServerURI = server_uri};
}

// A secret field of a record (a password) as the operation takes it: moved into a wiping
// buffer, the record's text wiped.
inline util::SecretBytes TakeSecret(std::string& text) {
  util::SecretBytes secret(text);
  util::Zero(text);
  return secret;
}

// The three result forms. The quoted word "null" is StateChanged() (method_table.h).
// The JSON literal null.
inline nlohmann::json NullLiteral() { return nullptr; }
// The empty JSON string "".
inline nlohmann::json EmptyString() { return ""; }

// Calls `op(app)` once on the session's application object. Its error is the method's
// error, unchanged; its value (none for Result<void>) goes through `form` into the result.
template <class Op, class Form>
Result<nlohmann::json> CallOperation(const CallContext& ctx, Op&& op, Form&& form) {
  auto result = std::forward<Op>(op)(GlueOf(ctx).app());
  if (!result) return Fail(std::move(result).error());
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return std::forward<Form>(form)();
  } else {
    return std::forward<Form>(form)(std::move(*result));
  }
}

}  // namespace quor::glue
