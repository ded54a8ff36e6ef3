#pragma once

// The HTTP client of every request to the messaging servers. NewHTTPClient picks the
// native client (the WinHTTP-shaped library, one session for the process, each pinned
// host's leaf certificate compared byte for byte) or, when QuorUsePortableHttp is "true",
// the portable one (libcurl, each pinned host's CA as its only root). Neither follows
// redirects: a 3xx reaches the caller like any other status, since a followed redirect
// would carry the session token wherever the server pointed.

#include "quorapp/quorapphttp/request.h"
#include "quorapp/types/http_response.h"
#include "quorlib/quorerr/error.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace quor::quorapphttp {

// A client for one request or a short series of them. Clients are cheap, hold no
// connection, and may be used from several threads at once.
class NativeClient {
 public:
  virtual ~NativeClient() = default;

  // Sends `request` and returns the reply, whatever its status; the caller closes its
  // body. Every transport failure (connection, TLS, a refused certificate, a time-out, a
  // cancelled request) is a URL error (see URLError); a response head that does not parse
  // is that parse error. Nothing is sent for a request that fails before its connection.
  virtual Result<apptypes::HTTPResponse> Do(Request request) = 0;

  // Whether closing the pause signal of an account's request (HTTPTask::Execute) cuts the
  // request in flight. The portable client's requests are cut; the native client lets a
  // request in flight end by its reply, a failure or its time-outs, so that the reply to a
  // change the server has made still reaches its caller. A request's own Cancel token is
  // observed by both.
  virtual bool ObservesPause() const = 0;

  // GET and HEAD of `url` without a body, through Do. A HEAD reply has an empty body.
  Result<apptypes::HTTPResponse> Get(std::string_view url);
  Result<apptypes::HTTPResponse> Head(std::string_view url);
  // POST of `body` (may be null) with the header "Content-Type: <content_type>".
  Result<apptypes::HTTPResponse> Post(std::string_view url, std::string_view content_type,
                                      std::unique_ptr<util::Reader> body);
};

// A client whose time-out is `timeout`, whole seconds as decimal text (see
// ClientTimeoutSeconds): the native client's connect, send and receive time-out, the
// portable client's limit on the whole request. The portable client when the configuration
// holds QuorUsePortableHttp "true", else the native one, whose shared session is set up by
// the first call: the outcome of that set-up, failure included, is returned to every later
// call. Errors: QuorUseTLS other than "true" or "false" ("QuorUseTLS must be \"true\" or
// \"false\", got %q"), a failed set-up, a time-out text that is not a number.
// Safe from any thread. A missing QuorUseTLS ends the process.
Result<std::unique_ptr<NativeClient>> NewHTTPClient(std::string_view timeout);

// The time-out rule of both clients: `timeout` when not empty, else QuorRPCTimeoutSecs when
// configured, else "70", parsed as a decimal number of seconds; the parse error otherwise.
Result<int64_t> ClientTimeoutSeconds(std::string_view timeout);

}  // namespace quor::quorapphttp
