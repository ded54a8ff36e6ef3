#pragma once

// One HTTP request as the loopback server received it, and the reply it makes. Internal to
// the loopback server; the connection layer fills and writes them, the actions read them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::loopback {

// Header fields in the order they arrived (or are to be sent): duplicates and empty values
// kept, names as written.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The values of the header `name` (compared without regard to case), in order.
std::vector<std::string_view> HeaderValues(const HeaderList& headers, std::string_view name);

struct Request {
  std::string method;
  std::string target;  // the request target as sent
  std::string path;    // the target's path below "/quor/api/1.0/"; empty outside
  bool under_api = false;  // the target's path is below "/quor/api/1.0/"
  std::string raw_query;   // what follows "?", as sent; empty when none
  HeaderList headers;
  std::string body;
  bool tls = false;

  std::vector<std::string_view> Values(std::string_view name) const {
    return HeaderValues(headers, name);
  }
  // The first value of `name`, or nullopt.
  std::optional<std::string_view> First(std::string_view name) const {
    auto v = Values(name);
    if (v.empty()) return std::nullopt;
    return v.front();
  }
};

struct Reply {
  int status = 200;
  HeaderList headers;  // Content-Length is added when the reply is written
  std::string body;
  // Sent with "Transfer-Encoding: chunked" and no Content-Length.
  bool chunked = false;
};

// A reply with `status`, no headers and no body.
inline Reply StatusReply(int status) { return Reply{status, {}, {}}; }

}  // namespace quor::loopback
