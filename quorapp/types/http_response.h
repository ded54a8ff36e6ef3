#pragma once

// The reply of one server request.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/httputil.h"
#include "quorlib/util/reader.h"

#include <memory>
#include <string>

namespace quor::apptypes {

// A byte stream that holds a resource until it is closed: a reply body.
class ReadCloser : public util::Reader {
 public:
  // Releases the stream. Reads after Close fail; closing again is not an error.
  virtual Result<void> Close() = 0;
};

// A body held in memory: reads give `data`, then EndOfStream; Close drops the bytes.
std::unique_ptr<ReadCloser> NewBytesBody(Bytes data);

// "map[<name>:[<value> <value>] ...]", names in byte order: a header map in log lines. It
// includes every header value.
std::string HeaderMapString(const util::HeaderMap& headers);

// One server reply, of any status. Move-only: the body can be read once. Whoever consumes
// the reply closes the body (destroying the reply drops it as well).
struct HTTPResponse {
  // The HTTP status code.
  int StatusCode = 0;
  // The status code with its reason phrase, as the server sent them ("200 OK").
  std::string Status;
  // The reply body; may be null for a reply without one.
  std::unique_ptr<ReadCloser> Body;
  // Header name (canonical form) to its values.
  util::HeaderMap Headers;

  // "HTTPResponse: (<code>) <status>: map[<name>:[<value> <value>] ...]", names in byte
  // order. For log lines only: it includes every header value.
  std::string String() const;

  // Reads the body to its end and returns it, or, when a read fails, the text
  // "error reading HTTPResponse.Body: <cause>" instead of the bytes read so far. Never fails.
  // The body is consumed but not closed: a second call returns the empty text.
  std::string BodyAsString();
};

}  // namespace quor::apptypes
