#pragma once

// One HTTP request as both clients take it, the parsing of a response head, and the
// errors of a failed exchange.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/httputil.h"
#include "quorlib/util/reader.h"

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace quor::quorapphttp {

// The shared value behind every transport failure of either client: a failed connection,
// TLS handshake or certificate check, a time-out, a cancelled request. Each failure is a
// fresh error caused by it, with the text "<method> <address>: <cause>"; callers test
// err.Is(URLError()) and may report NetworkError.
const Error& URLError();
Error NewURLError(std::string_view method, std::string_view address, std::string_view cause);

// The cause of a request whose reply body passed its MaxBodyBytes. Compared by identity.
const Error& BodyTooLarge();

// The cause of a request ended through its Cancel token.
inline constexpr std::string_view kRequestCanceled = "request canceled";

// `text` in double quotes, its bytes escaped as in a quoted text (see
// util::AppendEscapedByte): how error texts of this package quote a value.
std::string QuoteText(std::string_view text);

// The canonical form of a header name: the first letter and every letter after "-" in
// upper case, the other letters in lower case ("content-type" is "Content-Type"). A name
// holding a byte that cannot be in a header name (a blank, a control byte, a separator)
// is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

struct Request {
  Request() = default;
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;
  // Overwrites the header values: they may carry a session token.
  ~Request();

  std::string Method;
  // The address as given, and its parts: the scheme in lower case ("http", "https"), the
  // host part as written ("host", "host:port", "[::1]:port") and the request target (path
  // and query, "/" when the address has none; a fragment is dropped).
  std::string URL;
  std::string Scheme;
  std::string Host;
  std::string Target;
  // Header name (canonical) to its values. A client sends each name once, with its first
  // value.
  util::HeaderMap Header;
  // The body, read to its end by the client; null for none.
  std::unique_ptr<util::Reader> Body;
  // Requesting stop cancels the request, also in flight: the client returns a URL error
  // whose cause is kRequestCanceled.
  std::stop_token Cancel;
  // The longest reply body the caller takes; 0 for no limit. A client that reads the body
  // before it returns (the native one) fails the request with an error caused by
  // BodyTooLarge() when the Content-Length announces more, or at the first bytes past the
  // limit; a streamed body (the portable client's) is counted by its reader.
  size_t MaxBodyBytes = 0;
  // The native client hands the reply body over as it arrives (a reader over the open
  // request, which stays open until the body is closed) instead of reading it whole before
  // it returns; for callers that take a large body piece by piece. Reads past MaxBodyBytes
  // fail with BodyTooLarge(). The portable client always streams.
  bool StreamBody = false;

  // Sets `name` (canonicalised) to the one value `value`, replacing earlier values.
  void SetHeader(std::string_view name, std::string value);
  // Appends a value to `name` (canonicalised).
  void AddHeader(std::string_view name, std::string value);
};

// A request for `method` to the absolute address `url` with `body` (may be null). Fails
// with "parse \"<url>\": <reason>" when the address is not an absolute http or https address
// with a host, or holds a blank or a control byte.
Result<Request> NewRequest(std::string_view method, std::string_view url,
                           std::unique_ptr<util::Reader> body);

// A parsed response head.
struct ResponseHead {
  std::string Proto;  // "HTTP/1.1"
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  util::HeaderMap Headers;
};

// Parses a response head: the status line "HTTP/<major>.<minor> <3 digits>[ <reason>]"
// and header lines "Name: value" (names canonicalised, values trimmed of blanks, repeated
// names collected in order, a line beginning with a blank continuing the value before it),
// ended by CR LF or LF, up to an empty line or the end. Errors name the offending text:
// "malformed HTTP response %q", "malformed HTTP version %q", "malformed HTTP status code
// %q", "malformed MIME header line: %s".
Result<ResponseHead> ParseResponseHead(std::string_view head);
// ParseResponseHead into `out`, which starts as made (empty): for a caller that keeps the
// head where it is, without moving it. After an error `out` holds a part of the head.
Result<void> ParseResponseHeadInto(std::string_view head, ResponseHead& out);

}  // namespace quor::quorapphttp
