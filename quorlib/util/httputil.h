#pragma once

// Reply header helpers, e-mail address helpers and the joining of a hash id with its
// server hint.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::util {

// Reply headers: canonical header name ("Content-Length") to its values, first value used.
using HeaderMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// The first "Content-Length" value as a signed 64-bit number; nullopt when absent or not a
// number (the latter logged as "error: can't parse Content-Length '%s': %s", the value and
// the parser's error). Control bytes of a value are written as "\xNN" in log lines.
std::optional<int64_t> ParseContentLengthHeader(const HeaderMap& headers);

// The first "Retry-After" value in seconds; nullopt when absent or unparsable (logged as
// "error: can't parse Retry-After '%s'").
std::optional<int64_t> ParseRetryAfterHeader(const HeaderMap& headers);

struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = 0;
};
// The first "Content-Range" value, which must match the whole of "bytes (\d+)-(\d+)/(\d+)":
// first byte, last byte, total size. nullopt when absent, when not matching (logged as
// "error: unparseable ContentRange '%s'") or when a number does not fit in 64 bits (logged
// as "error: can't parse ContentRange '%s': %s", the value and the parser's error).
std::optional<ContentRange> ParseContentRangeHeader(const HeaderMap& headers);

// True when the text contains "@".
bool IsEmailAddress(std::string_view text);
// The part after the only "@", in lower case. Errors: "Wrong email format: %s",
// "Wrong email format, empty domain: %s".
Result<std::string> GetDomainFromEmail(std::string_view text);

// The hash bytes immediately followed by the hint bytes.
Bytes JoinHashIDWithHint(BytesView hash, BytesView hint);

}  // namespace quor::util
