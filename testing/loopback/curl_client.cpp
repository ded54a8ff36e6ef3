/*
 * Runs HTTP requests through one libcurl easy handle and returns each outcome as a value, so a
 * failed transfer is reported in the reply and not thrown. The constructor prepares the handle and
 * a host-to-loopback entry, which live as long as the client. Send prefixes the API path and
 * passes on to SendTarget, which resets the handle, sets its options anew and performs the
 * transfer. Meanwhile curl calls OnBody and OnHeader, which write straight into the reply being
 * built. Calls share the handle, so two threads must not use one client at the same time.
 */
#include "testing/loopback/curl_client.h"

#include "testing/loopback/pki.h"

#include <curl/curl.h>
#include <strings.h>

#include <mutex>
#include <stdexcept>

namespace quor::loopback {
namespace {

// curl delivers a body in pieces, so each call appends. Returning a count other than size * n
// would make curl abort the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Collects header lines; a new status line (after an interim 100 reply) starts over.
size_t OnHeader(char* data, size_t size, size_t n, void* out) {
  auto* headers = static_cast<HeaderList*>(out);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

}  // namespace

struct CurlClient::Impl {
  CurlOptions options;
  CURL* curl = nullptr;
  curl_slist* resolve = nullptr;
};

CurlClient::CurlClient(CurlOptions options) : impl_(std::make_unique<Impl>()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->options = std::move(options);
  if (impl_->options.tls && impl_->options.ca_pem.empty()) {
    impl_->options.ca_pem = TestPki::Get().CaPem();
  }
  impl_->curl = curl_easy_init();
  if (impl_->curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  std::string entry =
      impl_->options.host + ":" + std::to_string(impl_->options.port) + ":127.0.0.1";
  impl_->resolve = curl_slist_append(nullptr, entry.c_str());
}

CurlClient::~CurlClient() {
  // The handle goes first because it still refers to the resolve list.
  curl_easy_cleanup(impl_->curl);
  curl_slist_free_all(impl_->resolve);
}

CurlReply CurlClient::Send(std::string_view method, std::string_view path,
                           const HeaderList& headers, std::string_view body) {
  return SendTarget(method, "/quor/api/1.0/" + std::string(path), headers, body);
}

CurlReply CurlClient::SendTarget(std::string_view method, std::string_view target,
                                 const HeaderList& headers, std::string_view body) {
  CURL* c = impl_->curl;
  const CurlOptions& o = impl_->options;
  // Drops the last request's options, among them pointers to its reply and error buffer, which no
  // longer exist. A reset keeps open connections, so keep-alive still works.
  curl_easy_reset(c);
  std::string url = std::string(o.tls ? "https" : "http") + "://" + o.host + ":" +
                    std::to_string(o.port) + std::string(target);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_RESOLVE, impl_->resolve);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (o.tls) {
    curl_blob ca{const_cast<char*>(o.ca_pem.data()), o.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  const std::string m(method);
  if (m == "HEAD") {
    // A HEAD reply announces a length it does not send.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && body.empty()) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (!body.empty() || m == "POST") {
    // curl does not copy this body; it only has to last until curl_easy_perform returns. The
    // explicit size allows zero bytes inside it.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // Only the given headers: curl's defaults are switched off unless the caller sets them.
  curl_slist* list = nullptr;
  bool has_type = false, has_accept = false, has_expect = false;
  for (const auto& [name, value] : headers) {
    // In curl's syntax "Name;" sends a header with an empty value, while "Name:" would remove the
    // header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
    has_type |= strcasecmp(name.c_str(), "Content-Type") == 0;
    has_accept |= strcasecmp(name.c_str(), "Accept") == 0;
    has_expect |= strcasecmp(name.c_str(), "Expect") == 0;
  }
  if (!has_type) list = curl_slist_append(list, "Content-Type:");
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  CurlReply reply;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  CURLcode code = curl_easy_perform(c);
  curl_slist_free_all(list);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  // This tells only whether the transfer worked: a 404 or 500 that arrives whole is still ok.
  reply.ok = code == CURLE_OK;
  if (!reply.ok) reply.error = error[0] != '\0' ? error : curl_easy_strerror(code);
  return reply;
}

}  // namespace quor::loopback
