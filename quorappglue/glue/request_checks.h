#pragma once

// Checks the endpoint makes on requests before handling them: the declared content type
// of a request body, and the websocket opening handshake of "/notify" (made here rather
// than left to the websocket library, whose own refusals read differently).

#include "quorappglue/glue/http_message.h"

#include <optional>
#include <string_view>

namespace quor::glue {

// True when `value` (a Content-Type header) parses as a media type with parameters, the
// media type is application/json (any case) and a charset parameter, when present, is
// utf-8 (any case). A value that does not parse counts as another media type.
bool IsJSONContentType(std::string_view value);

// True when `text` parses as an absolute URI (a scheme, a colon and the rest; an authority
// after "//" must have a numeric port if any) or an absolute path (beginning with "/"),
// made only of URI characters with well-formed percent escapes.
bool ParsesAsRequestURI(std::string_view text);

// Checks a GET request for a websocket opening handshake (protocol version 13). Returns
// the refusal to send, or nullopt when the handshake may go ahead:
//   not a websocket handshake (HTTP/1.0, no upgrade to websocket, no 16-byte key): 400
//     with a short plain-text reason;
//   a protocol version other than 13: 400 with "Sec-WebSocket-Version: 13" and a reason
//     naming version 13;
//   no Origin header, or one that does not parse (ParsesAsRequestURI): 403 with an empty
//     body.
// Every refusal closes the connection.
std::optional<HttpResponse> CheckWebsocketHandshake(const HttpRequest& request);

}  // namespace quor::glue
