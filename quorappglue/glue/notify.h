#pragma once

// The opening of a "/notify" connection: the first message names the session and carries
// the process token; a connection with the right token is handed to the notification loop.

#include "quorappglue/glue/websocket_conn.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/secret.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quor::glue {

// The first message of a "/notify" connection.
struct WebsocketArgs {
  std::string Token;      // JSON key "Token"
  int64_t SessionID = 0;  // JSON key "SessionID"
};

// Decodes the first message: a JSON object whose members are matched to the fields by
// exact key, else by the first key equal without regard to case. "Token" must be a
// string and "SessionID" an integer; absent or null members keep their zero values, and
// JSON null gives a zero record. Anything else fails.
Result<WebsocketArgs> DecodeWebsocketArgs(std::string_view message);

// Reads the first message of an opened connection. When it cannot be read or decoded,
// logs "warning: notify: Failed to read websocket frame: <why>" and closes the connection.
// When its token differs from `token` (compared in constant time), sends the text message
// "Wrong token" and closes the connection. Otherwise runs WebsocketNotificationLoop.
// Returns when the connection is done with.
void startWebsocketNotifications(WebsocketConn& conn, const util::SecretBytes& token);

// Serves the notifications of session `session_id` on `conn` until the connection ends.
// The session number is not checked here.
void WebsocketNotificationLoop(WebsocketConn& conn, int64_t session_id);

}  // namespace quor::glue
