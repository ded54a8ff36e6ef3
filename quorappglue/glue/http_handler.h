#pragma once

// What the HTTP server serves: a handler of whole requests, and of websocket connections
// once their opening handshake has been accepted.

#include "quorappglue/glue/http_message.h"
#include "quorappglue/glue/websocket_conn.h"

namespace quor::glue {

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Answers one request. Called on the task of the request's connection, concurrently for
  // different connections. May take the request body. A reply with upgrade_websocket set
  // asks the server to complete the websocket handshake and call ServeWebsocket.
  virtual HttpResponse Handle(HttpRequest& request) = 0;
  // Serves an opened websocket connection until it ends; the server closes the socket
  // afterwards. Called on the connection's task.
  virtual void ServeWebsocket(WebsocketConn& conn) {}
};

}  // namespace quor::glue
