#pragma once

// The JSON-RPC envelope: takes a request whose token has already been checked, finds the
// method, hands its one parameter object to the method's row and writes the reply. Safe
// to call from many request tasks at once.

#include "quorappglue/glue/body_room.h"
#include "quorappglue/glue/call_context.h"
#include "quorappglue/glue/method_value.h"
#include "quorlib/quorerr/error.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quor::glue {

class MethodTable;
struct RPCRequestScan;

class Envelope {
 public:
  // `table` must outlive the envelope and is only read. `sessions` (null while there is no
  // session registry) must outlive it too, as must `registry` (the registry behind
  // `sessions`, for the methods that make sessions; null in tests of the endpoint alone).
  explicit Envelope(const MethodTable& table, const SessionLookup* sessions = nullptr,
                    SessionRegistry* registry = nullptr)
      : table_(table), sessions_(sessions), registry_(registry) {}

  // Runs the call of a request whose token has been checked: `request` is the scan of
  // `body`. Returns the body of its 200 reply, ReplyBody of the method's result or error.
  // Fails only when the method's result was unusable (caused by UnusableResultError, the
  // text the decoder's message). Logs "METHOD: <name>" before and "DONE METHOD: <name>"
  // after a call whose "method" member is a string, the name cut at the logged-value
  // length (quorlog::CutValue). `stop` and `client` go to the method's context.
  Result<std::string> Run(const RPCRequestScan& request, std::string_view body,
                          std::stop_token stop, ClientLink client = {}) const;
  // Run, freeing `body` once the parameter object has been decoded from it: the method then
  // runs without the body in memory beside its arguments.
  Result<std::string> RunTakingBody(const RPCRequestScan& request, BodyText& body,
                                    std::stop_token stop, ClientLink client = {}) const;

  // Runs the method `name` with the "params" of the request: its result, or the error of
  // the method, of its parameters or of an unknown name. The parameter object is decoded
  // from `body` only when the method's record has fields. Errors other than an unknown
  // name and an unusable result are logged as "Error: <text>", the text cut at the
  // logged-value length.
  Result<MethodValue> dispatch(std::string_view name, const RPCRequestScan& request,
                               std::string_view body, std::stop_token stop,
                               ClientLink client = {}) const;

 private:
  // Run and dispatch; `owner`, when not null, holds `body` and is freed after decoding.
  Result<std::string> RunCall(const RPCRequestScan& request, std::string_view body,
                              BodyText* owner, std::stop_token stop, ClientLink client) const;
  Result<MethodValue> DispatchCall(std::string_view name, const RPCRequestScan& request,
                                   std::string_view body, BodyText* owner, std::stop_token stop,
                                   ClientLink client) const;

  const MethodTable& table_;
  const SessionLookup* const sessions_;
  SessionRegistry* const registry_;
  mutable ConfigRegistry config_;
};

// The kind of the one parameter object of "params" (see RPCRequestScan). Errors:
// "Bad length: %d" for an array of another length than one, "Bad type: %s" with "map",
// "string", "float64", "bool", or "invalid" for an absent or null value.
Result<std::string_view> unpackParamSlice(const RPCRequestScan& request);

// The body of a 200 reply as the front end receives it: an object of the members "error"
// (`error`, empty on success) and "result" (`result`; the empty string on failure), keys in
// byte order, two blanks of indentation per level (WriteJSON).
std::string ReplyBody(std::string_view error, const nlohmann::json& result);
// The same for a method's result of either form.
std::string ReplyBody(std::string_view error, const MethodValue& result);
// The same, taking over the text of a written result instead of copying it.
std::string ReplyBody(std::string_view error, MethodValue&& result);

}  // namespace quor::glue
