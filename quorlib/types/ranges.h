#pragma once

// The byte ranges that travel in the HTTP headers of chunked attachment transfers.

#include <cstdint>
#include <string>

namespace quor::types {

// The value of a "Content-Range" header of an upload chunk: bytes FirstBytePos to
// LastBytePos (both included) of CompleteLength bytes.
struct ContentRange {
  int64_t FirstBytePos = 0;
  int64_t LastBytePos = 0;
  int64_t CompleteLength = 0;

  // "bytes <first>-<last>/<complete>", used unchanged as the header value.
  std::string String() const;

  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

// The value of a "Range" header of a download chunk: bytes FirstBytePos to LastBytePos.
struct Range {
  int64_t FirstBytePos = 0;
  int64_t LastBytePos = 0;

  // "bytes <first>-<last>", used unchanged as the header value.
  std::string String() const;

  friend bool operator==(const Range&, const Range&) = default;
};

}  // namespace quor::types
