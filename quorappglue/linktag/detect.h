#pragma once

// Link tag detection: fetches a web page over HTTPS and finds the first `link` element
// that announces an address for the messenger (rel="alternate",
// type="application/kestivon"), reading the page as a stream and stopping at the match.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quorlib/quorerr/error.h"

namespace quor::linktag {

// Limits and trust of the fetch. The defaults are the product's; tests shorten the limits
// and trust their own CA.
struct DetectOptions {
  // From the start of each request to the end of the TCP connect (to the proxy, if any).
  std::chrono::milliseconds connect_limit{30000};
  // From the TCP connect to the end of the TLS handshake.
  std::chrono::milliseconds handshake_limit{10000};
  // libcurl's own connect limit, which includes the handshake: only a backstop.
  std::chrono::milliseconds connect_backstop{40000};
  // The whole call: every request, redirect and the reading of the page.
  std::chrono::milliseconds total_limit{60000};
  // The most page bytes read without a match.
  size_t max_page_bytes = size_t{8} << 20;
  // Redirects followed; one more fails.
  int max_redirects = 10;
  // PEM of the CA certificates to trust in place of the system's roots; empty for the
  // system's roots.
  std::string ca_pem;
};

// Fetches `url` (an absolute https address; the scheme in any case) with GET, following
// redirects to https addresses only, and scans the body of the final answer, whatever its
// status. Returns the `href` of the first matching link (see checkTag), or nullopt when
// the whole page was read without one. The proxy comes from the environment (https_proxy,
// all_proxy, no_proxy), as libcurl reads it.
//
// Errors: the URL parser's text for an address that does not parse; "Scheme %s
// unsupported" for a scheme other than https, in `url` (before any traffic) or in a
// redirect (a text starting with "/" has the empty scheme); and, each as "DetectLinkTag
// failed: %s", a request failure ("Get \"<url>\": <libcurl's text>": connection, TLS,
// certificate, proxy), "connect timed out after %lld ms", "TLS handshake timed out after
// %lld ms", "stopped after %d redirects", "page not read within %lld ms", "page larger
// than %zu bytes". Blocks for up to options.total_limit; safe to call from many threads.
Result<std::optional<std::string>> DetectLinkTag(std::string_view url,
                                                 const DetectOptions& options = {});

}  // namespace quor::linktag
