#include "quorappglue/glue/notify.h"

namespace quor::glue {

// The notification stream of the session is not served yet: the connection is held open,
// its incoming messages ignored, until the peer closes it or it breaks.
void WebsocketNotificationLoop(WebsocketConn& conn, int64_t session_id) {
  while (conn.ReadMessage()) {
  }
}

}  // namespace quor::glue
