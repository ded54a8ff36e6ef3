#pragma once

// A bare libcurl client for the loopback server's tests: one connection kept alive between
// requests, over TLS trusting a given CA (host "localhost" resolved to 127.0.0.1) or plain
// HTTP. It sends exactly the headers it is given: curl's own Accept, Content-Type and
// Expect are suppressed. Tests only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "testing/loopback/exchange.h"

namespace quor::loopback {

struct CurlReply {
  bool ok = false;      // a whole reply arrived
  std::string error;    // curl's error text when not
  int status = 0;
  HeaderList headers;   // in the order received
  std::string body;

  std::optional<std::string_view> First(std::string_view name) const {
    auto v = HeaderValues(headers, name);
    if (v.empty()) return std::nullopt;
    return v.front();
  }
};

struct CurlOptions {
  int port = 0;
  bool tls = true;
  std::string ca_pem;  // the root to trust; empty: the test CA
  std::string host = "localhost";
  long timeout_ms = 20000;  // whole request
};

class CurlClient {
 public:
  explicit CurlClient(CurlOptions options);
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // Sends `method` to "<scheme>://<host>:<port>/quor/api/1.0/<path>" (path may hold a
  // query) with `headers` and `body`.
  CurlReply Send(std::string_view method, std::string_view path, const HeaderList& headers = {},
                 std::string_view body = {});
  // The same to a target that is not below the API ("/..." as given).
  CurlReply SendTarget(std::string_view method, std::string_view target,
                       const HeaderList& headers = {}, std::string_view body = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor::loopback
