#pragma once

// An opened websocket connection, as the endpoint's handlers see it. Implemented by the
// HTTP server over its websocket library; used by one task at a time.

#include "quorlib/quorerr/error.h"

#include <stop_token>
#include <string>
#include <string_view>

namespace quor::glue {

class WebsocketConn {
 public:
  virtual ~WebsocketConn() = default;
  // Reads one whole message (text or binary). Fails once the peer has closed the
  // connection or it broke.
  virtual Result<std::string> ReadMessage() = 0;
  // Sends one text message.
  virtual Result<void> WriteText(std::string_view text) = 0;
  // Sends a close frame, waits a few seconds at most for the peer's, and closes the
  // connection. Later reads and writes fail.
  virtual void Close() = 0;
  // Requested when the server shuts its connections down; a handler that waits for
  // something other than the connection watches it.
  virtual std::stop_token Halt() const { return {}; }
};

}  // namespace quor::glue
