#pragma once

// The opening of a "/notify" connection: the first message names the session and carries
// the process token; a connection with the right token is handed to the notification loop.

#include "quorappglue/glue/websocket_conn.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/secret.h"

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

namespace quor::glue {

class SessionRegistry;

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
// "Wrong token" and closes the connection. Otherwise runs WebsocketNotificationLoop with
// `sessions` (null: every session is unknown). Returns when the connection is done with.
void startWebsocketNotifications(WebsocketConn& conn, const util::SecretBytes& token,
                                 SessionRegistry* sessions);

// Serves the notifications of session `session_id` on `conn`: logs "Starting WebSocket
// notifications with session ID <n>", then sends every item of the session's queue as one
// text message (WaitForNotification's result as a compact frame, or the text of an error
// item) until the session check fails (its error is sent, then the stream ends), a send
// fails (logged; the item goes back to the head of the queue for the next reader), or the
// connection's halt is requested. The session is looked up anew for every item.
void WebsocketNotificationLoop(WebsocketConn& conn, int64_t session_id,
                               SessionRegistry* sessions);

}  // namespace quor::glue
