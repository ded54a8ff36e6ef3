#pragma once

// An opened websocket connection, as the endpoint's handlers see it. Implemented by the
// HTTP server over its websocket library; used by one task at a time.

#include "quorappglue/glue/body_room.h"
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
  virtual Result<BodyText> ReadMessage() = 0;
  // Sends one text message.
  virtual Result<void> WriteText(std::string_view text) = 0;
  // Sends a close frame, waits a few seconds at most for the peer's, and closes the
  // connection. Later reads and writes fail.
  virtual void Close() = 0;
  // True when the peer has gone: it closed or reset the connection, or sent a close frame.
  // Never waits. A send to a peer that has just gone may still succeed at first; ask this
  // before handing over something that must not be lost.
  virtual bool PeerGone() { return false; }
  // Starts watching the connection for whatever the peer sends next (a message, a close
  // frame, the end of the connection) and returns a token that is requested when
  // something arrives; for a handler that waits on something else and must not miss its
  // peer's leaving. The watch ends when it fires or at StopWatching; one at a time. The
  // default never fires.
  virtual std::stop_token WatchPeer() { return {}; }
  virtual void StopWatching() {}
  // Called once the connection has shown the process token: from then on it is never
  // closed to make room for another (HttpServer::Serve). False when it has been closed
  // already; the handler should then end.
  virtual bool TokenShown() { return true; }
  // Requested when the server shuts its connections down; a handler that waits for
  // something other than the connection watches it.
  virtual std::stop_token Halt() const { return {}; }
};

}  // namespace quor::glue
