#pragma once

// The HTTP surface of the back end: the processing chain every request passes (the
// "X-Powered-By" header, the failure catcher, the content-type check, the router) and the
// three routes: POST "/rpc" (the JSON-RPC call), OPTIONS "/rpc" (the cross-origin
// preflight) and GET "/notify" (the notification websocket).

#include "quorappglue/glue/call_context.h"
#include "quorappglue/glue/envelope.h"
#include "quorappglue/glue/http_handler.h"
#include "quorlib/util/secret.h"

#include <optional>
#include <string_view>

namespace quor::glue {

struct TextSpan;

// The value of the "X-Powered-By" header of every reply.
inline constexpr std::string_view kPoweredBy = "Boost.Beast";

class RpcEndpoint final : public HttpHandler {
 public:
  // `table` must outlive the endpoint and is only read; `token` is the process token that
  // every "/rpc" request and every "/notify" connection must present; `sessions` is the
  // session registry (null while there is none), which must outlive the endpoint.
  RpcEndpoint(const MethodTable& table, std::string_view token,
              const SessionLookup* sessions = nullptr);
  // With the session registry: methods reach it, and "/notify" streams read its sessions'
  // queues. `registry` must outlive the endpoint.
  RpcEndpoint(const MethodTable& table, std::string_view token, SessionRegistry& registry);

  // Runs the processing chain. Replies of the chain and of "/rpc" are JSON: Error bodies
  // {"Error": <text>} for 404 "Resource not found", 405 "Method not allowed", 415 "Bad
  // Content-Type or charset, expected 'application/json'", 400 "Unreadable data",
  // "Wrong token" and "Bad json reply: ...", 503 "Connection closed to make room" (the
  // request's stop was requested while its body was read, or its connection closed before
  // the call could run), and for 500 when the handling threw (compact,
  // the failure's description, a line feed and the call stack, also written to standard
  // error); and 200 with the members "error" and "result" for every call that passed the
  // token check. All JSON is written with sorted keys and two blanks of indentation.
  HttpResponse Handle(HttpRequest& request) override;

  // True for a POST "/rpc" request that Route would hand to the call (a JSON content type)
  // whose body begins with a "token" member holding the process token, whole in `prefix`
  // (see LeadingToken). The full check still reads the whole body: a later "token" member
  // counts instead.
  bool PeekToken(const HttpRequest& head, std::string_view prefix) override;

  // startWebsocketNotifications with the process token and the registry.
  void ServeWebsocket(WebsocketConn& conn) override;

 private:
  HttpResponse Route(HttpRequest& request);
  HttpResponse Rpc(HttpRequest& request);
  // True when the "token" text at `sent` of `body`, decoded and repaired as the body's
  // texts are, is the process token.
  bool RightToken(std::string_view body, const TextSpan& sent) const;
  // The "token" text that `prefix`, a body's first bytes, begins with (LeadingToken), when
  // it is the process token.
  std::optional<TextSpan> RightLeadingToken(std::string_view prefix) const;

  const Envelope envelope_;
  SessionRegistry* const registry_ = nullptr;
  const util::SecretBytes token_;
};

}  // namespace quor::glue
