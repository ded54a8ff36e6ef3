#pragma once

// Plain HTTP request and reply records between the HTTP server and the endpoint's
// handlers, so that the handlers stay free of the HTTP library.

#include "quorappglue/glue/body_room.h"
#include "quorappglue/glue/hang_up_watch.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::glue {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (compared without regard to case), or nullopt.
std::optional<std::string_view> FindHeader(const HeaderList& headers, std::string_view name);

struct HttpRequest {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // the request target, query included
  int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  HeaderList headers;
  // The declared body length (Content-Length), when the request declared one.
  std::optional<uint64_t> content_length;
  // In the server's body room (an ordinary string when a test makes the request).
  BodyText body;
  // Requested when the server shuts its connections down, and when the request's connection
  // is closed to make room for another (a request that has not shown the token: see
  // token_shown); a handler that waits, or works long on the request, watches it, and its
  // reply is then not sent.
  std::stop_token stop;
  // True once the client has gone away: it closed its connection (or reset it) while the
  // request was handled. Null when the server cannot tell. Cheap; asks the socket each time.
  std::function<bool()> client_gone;
  // Called by the handler once the request has shown the process token: from then on
  // until its reply has been sent, its connection is never closed to make room for another
  // (HttpServer::Serve). False when it has been closed already; the handler should then
  // not run the call, whose reply could not be sent. True from the start when the server
  // has seen the token in the body's first bytes (HttpHandler::PeekToken). Null when the
  // server makes no room.
  std::function<bool()> token_shown;
  // Starts watching the connection for the client's hang-up while the request is handled
  // (see HangUpWatch). Null when the server cannot watch.
  std::function<HangUpWatch()> watch_client;

  std::optional<std::string_view> Header(std::string_view name) const {
    return FindHeader(headers, name);
  }
  // The target's path: everything before the first '?'.
  std::string_view Path() const;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Close the connection after this reply.
  bool close = false;
  // The request is a valid websocket opening: the server completes the handshake (adding
  // these headers to its 101 reply) and hands the connection to the handler's
  // ServeWebsocket. Status and body are then unused.
  bool upgrade_websocket = false;

  std::optional<std::string_view> Header(std::string_view name) const {
    return FindHeader(headers, name);
  }
  // Sets header `name`, replacing an earlier value.
  void SetHeader(std::string_view name, std::string_view value);
};

}  // namespace quor::glue
