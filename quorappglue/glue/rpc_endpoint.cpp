#include "quorappglue/glue/rpc_endpoint.h"

#include "quorappglue/glue/json_writer.h"
#include "quorappglue/glue/notify.h"
#include "quorappglue/glue/request_checks.h"
#include "quorappglue/glue/request_scan.h"
#include "quorappglue/glue/session_registry.h"
#include "quorlib/quorlog/log.h"

#include <execinfo.h>

#include <cstdio>
#include <exception>

namespace quor::glue {
namespace {

constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// An Error body: {"Error": <message>}, indented unless `compact`.
HttpResponse ErrorReply(int status, std::string_view message, bool compact = false) {
  HttpResponse r;
  r.status = status;
  r.body = compact ? "{\"Error\":" : "{\n  \"Error\": ";
  AppendJSONString(r.body, message);
  r.body += compact ? "}" : "\n}";
  return r;
}

void AddCrossOriginHeaders(HttpResponse& r) {
  r.SetHeader("Access-Control-Allow-Origin", "*");
  r.SetHeader("Access-Control-Allow-Methods", "POST, OPTIONS");
  r.SetHeader("Access-Control-Allow-Headers", "X-Requested-With,content-type");
  r.SetHeader("Access-Control-Allow-Credentials", "true");
}

// The call stack of the calling task, one frame a line.
std::string CallStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names != nullptr ? names[i] : "?";
    out.push_back('\n');
  }
  std::free(names);
  return out;
}

HttpResponse FailureReply(std::string_view description) {
  std::string text(description);
  text.push_back('\n');
  text += CallStack();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return ErrorReply(500, text, /*compact=*/true);
}

// A request with a body must say it is JSON.
bool RightContentType(const HttpRequest& request) {
  if (request.content_length.value_or(0) < 1) return true;
  std::optional<std::string_view> type = request.Header("Content-Type");
  return type && IsJSONContentType(*type);
}

}  // namespace

RpcEndpoint::RpcEndpoint(const MethodTable& table, std::string_view token,
                         const SessionLookup* sessions)
    : envelope_(table, sessions), token_(token) {}

RpcEndpoint::RpcEndpoint(const MethodTable& table, std::string_view token,
                         SessionRegistry& registry)
    : envelope_(table, &registry, &registry), registry_(&registry), token_(token) {}

HttpResponse RpcEndpoint::Handle(HttpRequest& request) {
  HttpResponse reply;
  try {
    reply = Route(request);
  } catch (const std::exception& e) {
    reply = FailureReply(e.what());
  } catch (...) {
    reply = FailureReply("unknown failure");
  }
  reply.SetHeader("X-Powered-By", kPoweredBy);
  if (!reply.upgrade_websocket && !reply.Header("Content-Type")) {
    reply.SetHeader("Content-Type", kJSONContentType);
  }
  return reply;
}

void RpcEndpoint::ServeWebsocket(WebsocketConn& conn) {
  startWebsocketNotifications(conn, token_, registry_);
}

bool RpcEndpoint::PeekToken(const HttpRequest& head, std::string_view prefix) {
  if (head.method != "POST" || head.Path() != "/rpc" || !RightContentType(head)) return false;
  return RightLeadingToken(prefix).has_value();
}

std::optional<TextSpan> RpcEndpoint::RightLeadingToken(std::string_view prefix) const {
  std::optional<TextSpan> token = LeadingToken(prefix);
  if (!token || !RightToken(prefix, *token)) return std::nullopt;
  return token;
}

HttpResponse RpcEndpoint::Route(HttpRequest& request) {
  if (!RightContentType(request)) {
    return ErrorReply(415, "Bad Content-Type or charset, expected 'application/json'");
  }
  std::string_view path = request.Path();
  if (path == "/rpc") {
    if (request.method == "POST") return Rpc(request);
    if (request.method == "OPTIONS") {
      HttpResponse r;
      AddCrossOriginHeaders(r);
      return r;
    }
    return ErrorReply(405, "Method not allowed");
  }
  if (path == "/notify") {
    if (request.method != "GET") return ErrorReply(405, "Method not allowed");
    if (std::optional<HttpResponse> refusal = CheckWebsocketHandshake(request)) return *refusal;
    HttpResponse r;
    r.upgrade_websocket = true;
    return r;
  }
  return ErrorReply(404, "Resource not found");
}

bool RpcEndpoint::RightToken(std::string_view body, const TextSpan& sent) const {
  // Decoded only when it could then match: a longer text cannot (an escape takes at most
  // six bytes for each it stands for), and it may be most of the body.
  if (sent.size() > kMostTextBytesPerByte * token_.size()) return false;
  // As the front end sends it: compared where it stands.
  const std::string_view as_sent = body.substr(sent.begin, sent.size());
  if (!sent.escaped && IsValidUTF8(as_sent)) return token_.Equals(as_sent);
  std::string text = DecodeText(body, sent);
  bool right = false;
  if (IsValidUTF8(text)) {
    right = token_.Equals(text);
  } else if (ValidUTF8Size(text) == token_.size()) {  // else repaired it cannot match
    std::string repaired = ToValidUTF8(text);
    right = token_.Equals(repaired);
    util::Zero(repaired);
  }
  util::Zero(text);
  return right;
}

HttpResponse RpcEndpoint::Rpc(HttpRequest& request) {
  auto with_cors = [](HttpResponse r) {
    AddCrossOriginHeaders(r);
    return r;
  };
  // The decoder takes a NUL byte for the end of its input, which would let bytes after
  // the JSON value through; in JSON text a NUL byte is never valid.
  if (request.body.find('\0') != std::string::npos)
    return with_cors(ErrorReply(400, "Unreadable data"));
  // Nothing of the arguments is decoded, and nothing of the body repaired (bytes that are
  // not UTF-8 read as U+FFFD), before the token has been checked: the scans read such bytes
  // as their replacements would read, and the arguments are repaired as they are decoded,
  // within the bound on decoding. Before the token, the body is read the light way, at
  // the cost of a look at each byte whatever it holds: a body that is not JSON may then be
  // refused for its token rather than as unreadable. A body that begins with the right
  // token, as the front end's calls do, is read exactly at once (the last "token" member
  // counts), and answered as the light way would answer it. Both readings stop when the
  // connection has been closed to make room.
  auto closed = [&] { return with_cors(ErrorReply(503, "Connection closed to make room")); };
  std::optional<RPCRequestScan> scan;
  const std::optional<TextSpan> first =
      RightLeadingToken(std::string_view(request.body).substr(0, kPeekBytes));
  if (first) {
    scan = ScanRPCRequest(request.body, request.stop);
    if (!scan && request.stop.stop_requested()) return closed();
  }
  if (scan) {
    // The first token has been checked; another one may come after it.
    const bool checked = scan->token && scan->token->begin == first->begin;
    if (!checked && (!scan->token || !RightToken(request.body, *scan->token)))
      return with_cors(ErrorReply(400, "Wrong token"));
  } else {
    std::optional<RPCTokenScan> light = ScanRPCToken(request.body, request.stop);
    if (!light && request.stop.stop_requested()) return closed();
    if (!light) return with_cors(ErrorReply(400, "Unreadable data"));
    if (!light->token || !RightToken(request.body, *light->token))
      return with_cors(ErrorReply(400, "Wrong token"));
    if (first) return with_cors(ErrorReply(400, "Unreadable data"));  // read exactly
    // The body's exact reading; it finds the token the light one found.
    scan = ScanRPCRequest(request.body, request.stop);
    if (!scan && request.stop.stop_requested()) return closed();
    if (!scan) return with_cors(ErrorReply(400, "Unreadable data"));
  }
  // From here on the connection is not closed to make room; when it has been already, the
  // call does not run.
  if (request.token_shown && !request.token_shown()) {
    return with_cors(ErrorReply(503, "Connection closed to make room"));
  }

  // The body is freed once the method's arguments have been decoded from it.
  Result<std::string> body = envelope_.RunTakingBody(
      *scan, request.body, request.stop, ClientLink{request.client_gone, request.watch_client});
  if (!body) return with_cors(ErrorReply(400, "Bad json reply: " + body.error().Text()));
  HttpResponse r;
  r.body = std::move(*body);
  return with_cors(std::move(r));
}

}  // namespace quor::glue
