#include "quorappglue/linktag/detect.h"

#include "quorappglue/linktag/tokenizer.h"

#include <curl/curl.h>

#include <memory>

namespace quor::linktag {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

std::unexpected<Error> DetectFailed(std::string what) {
  return Fail(Error::New(std::move(what)).Wrap("DetectLinkTag"));
}

// An absolute https address. `base` (a parsed address, may be null) resolves a relative
// `text`, as a redirect's Location is resolved against the address it came from.
Result<std::string> ParseHttpsUrl(std::string_view text, CURLU* base) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(base ? curl_url_dup(base) : curl_url());
  if (!u) return Fail("out of memory");
  if (base == nullptr && text.starts_with("/")) return Failf("Scheme %s unsupported", "");
  const std::string s(text);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Fail(curl_url_strerror(rc));
  }
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) {
    return Failf("Scheme %s unsupported", "");
  }
  CurlString scheme(raw);
  if (std::string_view(scheme.get()) != "https") {
    return Failf("Scheme %s unsupported", scheme.get());
  }
  raw = nullptr;
  if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_URL, &raw, 0); rc != CURLUE_OK) {
    return Fail(curl_url_strerror(rc));
  }
  CurlString out(raw);
  return std::string(out.get());
}

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request: its answer's headers, the scan of its body, and why it ended early.
struct Transfer {
  CURL* curl = nullptr;
  const DetectOptions* options = nullptr;
  Clock::time_point start;
  Clock::time_point deadline;
  // When the TLS handshake began: the TCP connect (or the proxy's tunnel) is done then.
  std::optional<Clock::time_point> handshake_start;

  std::string location;  // of the answer being read
  bool redirect = false;
  bool headers_done = false;

  LinkScanner scanner;
  size_t scanned = 0;
  std::optional<Error> error;  // ours, which ended the transfer
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {  // a new answer (an interim one comes first)
    t->location.clear();
    t->redirect = false;
    t->headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->redirect = IsRedirectStatus(status) && !t->location.empty();
    t->headers_done = true;
  } else if (line.size() > 9 && curl_strnequal(line.data(), "location:", 9)) {
    line.remove_prefix(9);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' ||
                             line.back() == '\t')) {
      line.remove_suffix(1);
    }
    t->location = line;
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->redirect) return 0;  // the body of a redirect is not read
  const size_t room = t->options->max_page_bytes - t->scanned;
  const size_t take = std::min(len, room);
  const bool found = t->scanner.Feed(std::string_view(data, take));
  t->scanned += take;
  if (found) return 0;  // the rest of the page is not read
  if (take < len) {
    t->error = Error::New(Sprintf("page larger than %zu bytes", t->options->max_page_bytes))
                   .Wrap("DetectLinkTag");
    return 0;
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  const auto& o = *t->options;
  if (now >= t->deadline) {
    t->error = Error::New(Sprintf("page not read within %lld ms",
                                  static_cast<long long>(o.total_limit.count())))
                   .Wrap("DetectLinkTag");
    return 1;
  }
  // libcurl reports the connect time only once the handshake is done too; the start of the
  // handshake comes from the TLS context callback.
  curl_off_t handshaken_us = 0;
  curl_easy_getinfo(t->curl, CURLINFO_APPCONNECT_TIME_T, &handshaken_us);
  if (!t->handshake_start) {
    if (now - t->start > o.connect_limit) {
      t->error = Error::New(Sprintf("connect timed out after %lld ms",
                                    static_cast<long long>(o.connect_limit.count())))
                     .Wrap("DetectLinkTag");
      return 1;
    }
  } else if (handshaken_us == 0 && now - *t->handshake_start > o.handshake_limit) {
    t->error = Error::New(Sprintf("TLS handshake timed out after %lld ms",
                                  static_cast<long long>(o.handshake_limit.count())))
                   .Wrap("DetectLinkTag");
    return 1;
  }
  return 0;
}

// Called by libcurl as the TLS handshake begins, after the TCP connect.
CURLcode OnTlsContext(CURL*, void*, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->handshake_start) t->handshake_start = Clock::now();
  return CURLE_OK;
}

void InitCurlOnce() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// What one request ended with.
struct Step {
  std::optional<std::string> match;
  std::optional<std::string> redirect_to;  // the Location, as written
};

Result<Step> Request(const std::string& url, const DetectOptions& options,
                     Clock::time_point deadline) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return DetectFailed("curl_easy_init failed");
  Transfer t;
  t.curl = curl.get();
  t.options = &options;
  t.start = Clock::now();
  t.deadline = deadline;
  if (t.start >= deadline) {
    return DetectFailed(Sprintf("page not read within %lld ms",
                                static_cast<long long>(options.total_limit.count())));
  }
  const auto remaining =
      std::chrono::duration_cast<milliseconds>(deadline - t.start) + milliseconds(1);

  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_backstop.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, OnTlsContext);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);
  if (!options.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(options.ca_pem.data()), options.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }

  const CURLcode rc = curl_easy_perform(c);
  if (t.scanner.match()) return Step{t.scanner.match(), std::nullopt};
  if (t.error) return Fail(*t.error);
  if (t.redirect) return Step{std::nullopt, std::move(t.location)};
  if (rc != CURLE_OK) {
    // libcurl's whole-transfer timer is set to the time left, and may end the transfer a
    // moment before this clock reaches the deadline (it counts in whole milliseconds from
    // its own start). Its time-out is the whole-call limit unless its connect limit, the
    // backstop, is the sooner one and still applied (no handshake done yet).
    curl_off_t handshaken_us = 0;
    curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &handshaken_us);
    const bool whole_call = Clock::now() >= deadline ||
                            deadline - t.start <= options.connect_backstop || handshaken_us > 0;
    if (rc == CURLE_OPERATION_TIMEDOUT && whole_call) {
      return DetectFailed(Sprintf("page not read within %lld ms",
                                  static_cast<long long>(options.total_limit.count())));
    }
    const char* why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return DetectFailed(Sprintf("Get \"%s\": %s", url.c_str(), why));
  }
  // The whole page was read: the end of the input may still complete a token.
  t.scanner.Finish();
  return Step{t.scanner.match(), std::nullopt};
}

}  // namespace

Result<std::optional<std::string>> DetectLinkTag(std::string_view url,
                                                 const DetectOptions& options) {
  InitCurlOnce();
  QUOR_TRY_ASSIGN(std::string current, ParseHttpsUrl(url, nullptr));
  const auto deadline = Clock::now() + options.total_limit;
  for (int redirects = 0;; ++redirects) {
    QUOR_TRY_ASSIGN(Step step, Request(current, options, deadline));
    if (!step.redirect_to) return std::move(step.match);
    if (redirects == options.max_redirects) {
      return DetectFailed(Sprintf("stopped after %d redirects", options.max_redirects));
    }
    std::unique_ptr<CURLU, CurlUrlDeleter> base(curl_url());
    if (!base || curl_url_set(base.get(), CURLUPART_URL, current.c_str(), 0) != CURLUE_OK) {
      return DetectFailed("redirect: bad base address");
    }
    QUOR_TRY_ASSIGN(current, ParseHttpsUrl(*step.redirect_to, base.get()));
  }
}

}  // namespace quor::linktag
