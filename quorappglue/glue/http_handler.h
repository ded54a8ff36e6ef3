#pragma once

// What the HTTP server serves: a handler of whole requests, and of websocket connections
// once their opening handshake has been accepted.

#include "quorappglue/glue/http_message.h"
#include "quorappglue/glue/websocket_conn.h"

#include <cstddef>
#include <string_view>

namespace quor::glue {

// The most bytes of a body that HttpHandler::PeekToken sees.
inline constexpr size_t kPeekBytes = 4096;

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Answers one request. Called on the task of the request's connection, concurrently for
  // different connections. May take the request body. A reply with upgrade_websocket set
  // asks the server to complete the websocket handshake and call ServeWebsocket.
  virtual HttpResponse Handle(HttpRequest& request) = 0;
  // Looks at the first bytes of a request body while the rest is still arriving, to see
  // whether the request shows the process token before the whole body has come. `head` has
  // the request's method, target, version, headers and content_length; its body is empty.
  // `prefix` is the body so far. Called again with longer prefixes while it answers false,
  // until the body is whole or kPeekBytes of it have been seen; never after it answered
  // true. True when the prefix shows the right token: from then on the connection is never
  // closed to make room until its request's reply has been sent (as after
  // HttpRequest::token_shown). Must be cheap: it sees at most kPeekBytes. The default
  // never sees a token.
  virtual bool PeekToken(const HttpRequest& head, std::string_view prefix) { return false; }
  // Serves an opened websocket connection until it ends; the server closes the socket
  // afterwards. Called on the connection's task.
  virtual void ServeWebsocket(WebsocketConn& conn) {}
};

}  // namespace quor::glue
