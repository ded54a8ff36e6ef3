#pragma once

// One server request of an account, as the transporter sends it: the session token from
// its source, the extra headers, and the reply of any status or the client's error.

#include "quorapp/types/http_header.h"
#include "quorapp/types/http_response.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quor::quorapphttp {

// The session token, or nullopt while no session exists.
using GetSessionTokenFunc = std::function<std::optional<util::SecretBytes>()>;

// A value: it may be executed again (after a failed attempt), each run sending the whole
// body and asking for the token afresh. One thread executes a task at a time.
struct HTTPTask {
  // Source of the "Session-Token" header; absent for requests made before a session exists.
  GetSessionTokenFunc GetSessionToken;
  // Extra headers, set in order: a later entry replaces an earlier one of the same name, and
  // an entry named "Session-Token" replaces the token.
  std::vector<apptypes::HTTPHeader> Headers;
  // "GET", "POST", "HEAD", "PUT".
  std::string HTTPMethod;
  // An absolute address made by the address builders.
  std::string URI;
  // The body; none when absent.
  std::optional<Bytes> RequestBody;
  // Stopping it cuts the request in flight on either client: for a request whose sender
  // has gone (the session manager's own, when the manager is destroyed). Empty for the
  // transporter's tasks, which the halt signal does not cut.
  std::stop_token Cancel;

  // Sends the task through a new client (NewHTTPClient with the default time-out) and
  // returns the reply whatever its status; the caller closes its body. Errors:
  // "NewHTTPClient failed: %s", "http.NewRequest failed: %s" for an address that does not
  // parse, the shared quorapperr::NoSession when the token source reports no session (then
  // nothing is sent), and the client's error unchanged (a URL error for every transport
  // failure). `halt` is not consulted. Stopping `pause` cancels the request in flight on
  // the portable client only (NativeClient::ObservesPause); the native client lets it end
  // by its reply, a failure or its time-outs.
  Result<apptypes::HTTPResponse> Execute(std::stop_token halt, std::stop_token pause) const;

  // "HTTPTask: <method>; <address>", for log lines.
  std::string String() const;
};

}  // namespace quor::quorapphttp
