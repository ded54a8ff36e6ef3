#include "quorlib/util/httputil.h"

#include "quorlib/quorlog/log.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/strconv.h"

namespace quor::util {
namespace {

// The first value of header `name`, or nullopt when there is none.
std::optional<std::string_view> FirstValue(const HeaderMap& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end() || it->second.empty()) return std::nullopt;
  return std::string_view(it->second.front());
}

// A header value as it may appear inside a log line: control bytes (a line end, a NUL)
// become "\xNN", so a value from the network can neither cut nor forge a log line.
std::string LogSafe(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      AppendHexByte(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Parses a number of a header, logging "error: can't parse <what> '<value>': <error>".
std::optional<int64_t> ParseLogged(const char* what, std::string_view value, std::string_view number) {
  Result<int64_t> n = ParseInt64(number);
  if (!n) {
    quorlog::Logf("error: can't parse %s '%s': %s", what, LogSafe(value).c_str(),
                  LogSafe(n.error().Text()).c_str());
    return std::nullopt;
  }
  return *n;
}

// Matches "bytes (\d+)-(\d+)/(\d+)" against the whole of `value` (\d being ASCII 0-9),
// giving the three digit runs.
bool MatchContentRange(std::string_view value, std::string_view (&numbers)[3]) {
  constexpr std::string_view kPrefix = "bytes ";
  if (!value.starts_with(kPrefix)) return false;
  size_t pos = kPrefix.size();
  static constexpr char kAfter[3] = {'-', '/', '\0'};
  for (int i = 0; i < 3; ++i) {
    const size_t start = pos;
    while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9') ++pos;
    if (pos == start) return false;
    numbers[i] = value.substr(start, pos - start);
    if (i < 2) {
      if (pos == value.size() || value[pos] != kAfter[i]) return false;
      ++pos;
    }
  }
  return pos == value.size();
}

}  // namespace

std::optional<int64_t> ParseContentLengthHeader(const HeaderMap& headers) {
  std::optional<std::string_view> value = FirstValue(headers, "Content-Length");
  if (!value) return std::nullopt;
  return ParseLogged("Content-Length", *value, *value);
}

std::optional<int64_t> ParseRetryAfterHeader(const HeaderMap& headers) {
  std::optional<std::string_view> value = FirstValue(headers, "Retry-After");
  if (!value) return std::nullopt;
  Result<int64_t> seconds = Atoi(*value);
  if (!seconds) {
    quorlog::Logf("error: can't parse Retry-After '%s'", LogSafe(*value).c_str());
    return std::nullopt;
  }
  return *seconds;
}

std::optional<ContentRange> ParseContentRangeHeader(const HeaderMap& headers) {
  std::optional<std::string_view> value = FirstValue(headers, "Content-Range");
  if (!value) return std::nullopt;
  std::string_view numbers[3];
  if (!MatchContentRange(*value, numbers)) {
    quorlog::Logf("error: unparseable ContentRange '%s'", LogSafe(*value).c_str());
    return std::nullopt;
  }
  int64_t parsed[3];
  for (int i = 0; i < 3; ++i) {
    std::optional<int64_t> n = ParseLogged("ContentRange", *value, numbers[i]);
    if (!n) return std::nullopt;
    parsed[i] = *n;
  }
  return ContentRange{parsed[0], parsed[1], parsed[2]};
}

bool IsEmailAddress(std::string_view text) { return text.find('@') != std::string_view::npos; }

Result<std::string> GetDomainFromEmail(std::string_view text) {
  const size_t at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) {
    return Fail("Wrong email format: " + std::string(text));
  }
  std::string domain(text.substr(at + 1));
  if (domain.empty()) {
    return Fail("Wrong email format, empty domain: " + std::string(text));
  }
  for (char& c : domain) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return domain;
}

Bytes JoinHashIDWithHint(BytesView hash, BytesView hint) {
  Bytes out;
  out.reserve(hash.size() + hint.size());
  out.append(hash).append(hint);
  return out;
}

}  // namespace quor::util
