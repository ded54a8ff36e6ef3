// Sessions, connections and requests.

#include "quorapp/quorapphttp/winhttp/internal.h"
#include "quorlib/quorerr/error.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quor::winhttp {

using internal::Failed;
using internal::Object;
using internal::Request;

namespace {

// Splits header text into lines at CR LF and parses each as "Name: value". False when a
// line is malformed or holds a stray CR, LF or NUL.
bool ParseHeaderLines(std::string_view text,
                      std::vector<std::pair<std::string, std::string>>& out) {
  while (!text.empty()) {
    size_t end = text.find("\r\n");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
    if (line.empty()) continue;
    if (!curlio::HeaderTextOk(line)) return false;
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return false;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.emplace_back(std::string(name), std::string(value));
  }
  return true;
}

// True when a request target can go into the request line: no CR, LF or NUL (see
// curlio::HeaderTextOk), no blank.
bool TargetOk(std::string_view target) {
  for (const char c : target) {
    if (c == '\r' || c == '\n' || c == '\0' || c == ' ' || c == '\t') return false;
  }
  return true;
}

// Ends a call on a request whose exchange stopped driving: cancelled, failed or done.
bool FailExchange(Request& r) {
  r.state = Request::State::kFailed;
  if (r.transfer->Cancelled()) return Failed(kErrorOperationCancelled);
  return Failed(internal::FromCurlCode(r.transfer->Code()));
}

// Sets every option of the exchange on its easy handle, each to this request's value or
// to curl's default. The session's pool keeps a handle's options from one transfer to the
// next instead of resetting them, so this is the one list of what a request may set: an
// option set here for one request only (the forgiving issuer check, a proxy and its
// bypass list, time-outs, headers, a body, a method) is set back on every other request.
// curlio::Transfer sets the ones no request changes, and those that point into the
// transfer. Peer and host verification stay at curl's defaults (on): nothing sets them on
// these handles. The options recorded in the handle's curlio::KeptOptions are set only
// when the request's value differs from the one the handle has.
void ConfigureExchange(Request& r, const void* body, uint32_t body_length) {
  curlio::Transfer& t = *r.transfer;
  CURL* easy = t.easy();
  curlio::KeptOptions blank;  // for a handle without a record: every option is set
  curlio::KeptOptions* const kept = t.kept();
  curlio::KeptOptions& k = kept != nullptr ? *kept : blank;
  const bool all = kept == nullptr;
  const internal::Connect& c = *r.connect;
  const uint16_t port = c.port != 0 ? c.port : (r.secure ? 443 : 80);
  const bool ipv6 = c.server.find(':') != std::string::npos;
  // scheme://server:port/target, or with the server in brackets.
  const std::string_view scheme = r.secure ? "https://" : "http://";
  char port_text[8];
  const std::string_view port_digits(
      port_text,
      static_cast<size_t>(std::to_chars(port_text, port_text + sizeof port_text, port).ptr -
                          port_text));
  // Compared with the handle's address piece by piece, and built (in one buffer; curl
  // copies it) only when it differs: a client mostly asks one address again and again.
  const auto same_as_kept = [&] {
    std::string_view rest = k.url;
    const auto take = [&rest](std::string_view piece) {
      if (!rest.starts_with(piece)) return false;
      rest.remove_prefix(piece.size());
      return true;
    };
    return take(scheme) && (!ipv6 || take("[")) && take(c.server) && (!ipv6 || take("]")) &&
           take(":") && take(port_digits) && take(r.target) && rest.empty();
  };
  if (all || !same_as_kept()) {
    std::string url;
    url.reserve(scheme.size() + c.server.size() + 2 + 1 + port_digits.size() + r.target.size());
    url.append(scheme);
    if (ipv6) url += '[';
    url.append(c.server);
    if (ipv6) url += ']';
    url += ':';
    url.append(port_digits);
    url.append(r.target);
    t.SetUrl(url);
    k.url = std::move(url);
  }

  const bool has_body = body != nullptr && body_length > 0;
  t.SetMethod(r.verb,
              has_body ? std::string(static_cast<const char*>(body), body_length) : std::string(),
              has_body);

  // 0: curl's defaults (its own connect time-out, no stall limit).
  const long connect_ms = std::max(r.connect_ms, 0);
  if (all || connect_ms != k.connect_timeout_ms) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    k.connect_timeout_ms = connect_ms;
  }
  const int32_t stall_ms = std::max(r.send_ms, r.receive_ms);
  const long low_limit = stall_ms > 0 ? 1L : 0L;
  const long low_time = stall_ms > 0 ? static_cast<long>((stall_ms + 999) / 1000) : 0L;
  if (all || low_limit != k.low_speed_limit) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, low_limit);
    k.low_speed_limit = low_limit;
  }
  if (all || low_time != k.low_speed_time) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, low_time);
    k.low_speed_time = low_time;
  }

  // Full verification unless the request forgives an unknown issuer.
  const bool forgive = r.secure && (r.security_flags & kSecurityFlagIgnoreUnknownCa);
  if (all || forgive != k.forgive_issuer) {
    internal::SetIssuerCheck(easy, forgive);
    k.forgive_issuer = forgive;
  }

  // Without a proxy option the session's default applies, which is no proxy: curl must not
  // take one from the environment on its own.
  const std::string_view proxy = r.proxy ? std::string_view(r.proxy->proxy) : std::string_view();
  if (all || !k.proxy_set || proxy != k.proxy) {
    k.proxy.assign(proxy);  // held until the next change: curl copies it anyway
    curl_easy_setopt(easy, CURLOPT_PROXY, k.proxy.c_str());
    k.proxy_set = true;
  }
  // Always a list, empty when the request has none: without one curl reads no_proxy and
  // NO_PROXY from the environment on every request, and would bypass the request's proxy
  // for hosts the request did not name.
  const std::string_view no_proxy =
      r.proxy ? std::string_view(r.proxy->no_proxy) : std::string_view();
  if (all || !k.no_proxy_set || no_proxy != k.no_proxy) {
    k.no_proxy.assign(no_proxy);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, k.no_proxy.c_str());
    k.no_proxy_set = true;
  }

  t.SetHeaders(curlio::BuildHeaderList(r.headers, *c.session->header_tails, t.SendsBody()));
  Request* self = &r;
  t.SetBeforeSend([self] {
    if (self->callback && (self->callback_flags & kCallbackFlagSendingRequest)) {
      self->callback(self->self, self->context, kCallbackStatusSendingRequest, nullptr, 0);
    }
    return !self->closed.load(std::memory_order_acquire);
  });
}

}  // namespace

HInternet WinHttpOpen(const char* agent, uint32_t access_type, const char* proxy_name,
                      const char* proxy_bypass, uint32_t flags) {
  if ((access_type != kAccessTypeDefaultProxy && access_type != kAccessTypeNoProxy) ||
      proxy_name != nullptr || proxy_bypass != nullptr || flags != 0) {
    internal::SetLastError(kErrorInvalidParameter);
    return kNullHandle;
  }
  // The agent goes out as a header line.
  if (agent != nullptr && !curlio::HeaderTextOk(agent)) {
    internal::SetLastError(kErrorInvalidParameter);
    return kNullHandle;
  }
  auto session = std::make_shared<internal::Session>();
  session->header_tails = &curlio::TailsFor(agent != nullptr ? agent : "");
  // ConfigureExchange sets every option on every request.
  session->pool = std::make_shared<curlio::Pool>(16, curlio::Pool::Options::kKeep);
  return internal::Register(std::move(session));
}

HInternet WinHttpConnect(HInternet session, const char* server, uint16_t port, uint32_t reserved) {
  auto s = internal::FindAs<internal::Session>(session, Object::Kind::kSession);
  if (!s) return kNullHandle;
  if (server == nullptr || server[0] == '\0' || reserved != 0) {
    internal::SetLastError(kErrorInvalidParameter);
    return kNullHandle;
  }
  auto c = std::make_shared<internal::Connect>();
  c->session = std::move(s);
  c->server = server;
  c->port = port;
  return internal::Register(std::move(c));
}

HInternet WinHttpOpenRequest(HInternet connect, const char* verb, const char* object_name,
                             const char* version, const char* referrer,
                             const char* const* accept_types, uint32_t flags) {
  auto c = internal::FindAs<internal::Connect>(connect, Object::Kind::kConnect);
  if (!c) return kNullHandle;
  if ((flags & ~kFlagSecure) != 0 || referrer != nullptr || accept_types != nullptr ||
      (version != nullptr && std::strcmp(version, "HTTP/1.1") != 0)) {
    internal::SetLastError(kErrorInvalidParameter);
    return kNullHandle;
  }
  auto r = std::make_shared<Request>();
  r->verb = verb != nullptr && verb[0] != '\0' ? verb : "GET";
  r->target = object_name != nullptr && object_name[0] != '\0' ? object_name : "/";
  if (r->target.front() != '/' || !TargetOk(r->target)) {
    internal::SetLastError(kErrorInvalidUrl);
    return kNullHandle;
  }
  r->secure = (flags & kFlagSecure) != 0;
  r->transfer.emplace(c->session->pool);
  r->connect = std::move(c);
  Request* raw = r.get();
  raw->self = internal::Register(std::move(r));
  return raw->self;
}

bool WinHttpAddRequestHeaders(HInternet request, const char* headers, int32_t length,
                              uint32_t modifiers) {
  auto r = internal::FindAs<Request>(request, Object::Kind::kRequest);
  if (!r) return false;
  if (headers == nullptr || modifiers != kAddReqFlagAdd || length < -1)
    return Failed(kErrorInvalidParameter);
  if (r->state != Request::State::kOpen) return Failed(kErrorIncorrectHandleState);
  std::string_view text =
      length == -1 ? std::string_view(headers) : std::string_view(headers, length);
  std::vector<std::pair<std::string, std::string>> lines;
  if (!ParseHeaderLines(text, lines)) return Failed(kErrorInvalidParameter);
  for (auto& line : lines) r->headers.push_back(std::move(line));
  return true;
}

bool WinHttpSetTimeouts(HInternet request, int32_t resolve, int32_t connect, int32_t send,
                        int32_t receive) {
  auto r = internal::FindAs<Request>(request, Object::Kind::kRequest);
  if (!r) return false;
  if (resolve < -1 || connect < -1 || send < -1 || receive < -1)
    return Failed(kErrorInvalidParameter);
  r->connect_ms = std::max(connect, 0);
  r->send_ms = std::max(send, 0);
  r->receive_ms = std::max(receive, 0);
  return true;
}

bool WinHttpSetOption(HInternet request, uint32_t option, const void* buffer, uint32_t length) {
  auto r = internal::FindAs<Request>(request, Object::Kind::kRequest);
  if (!r) return false;
  if (buffer == nullptr) return Failed(kErrorInvalidParameter);
  if (r->state != Request::State::kOpen) return Failed(kErrorIncorrectHandleState);
  switch (option) {
    case kOptionSecurityFlags: {
      if (length != sizeof(uint32_t)) return Failed(kErrorInvalidParameter);
      uint32_t flags;
      std::memcpy(&flags, buffer, sizeof flags);
      if ((flags & ~kSecurityFlagIgnoreUnknownCa) != 0) return Failed(kErrorInvalidParameter);
      r->security_flags = flags;
      return true;
    }
    case kOptionProxy: {
      if (length != sizeof(ProxyInfo)) return Failed(kErrorInvalidParameter);
      internal::ProxyChoice choice;
      if (!internal::ChooseProxy(*static_cast<const ProxyInfo*>(buffer), r->secure, choice)) {
        return Failed(kErrorInvalidParameter);
      }
      r->proxy = std::move(choice);
      return true;
    }
    default:
      return Failed(kErrorInvalidOption);
  }
}

bool WinHttpQueryOption(HInternet request, uint32_t option, void* buffer, uint32_t* length) {
  auto r = internal::FindAs<Request>(request, Object::Kind::kRequest);
  if (!r) return false;
  if (length == nullptr) return Failed(kErrorInvalidParameter);
  if (option != kOptionServerCertContext) return Failed(kErrorInvalidOption);
  if (!r->secure) return Failed(kErrorIncorrectHandleType);
  if (buffer == nullptr || *length < sizeof(const CertContext*)) {
    *length = sizeof(const CertContext*);
    return Failed(kErrorInsufficientBuffer);
  }
  if (r->state == Request::State::kOpen || r->state == Request::State::kFailed) {
    return Failed(kErrorIncorrectHandleState);
  }
  const CertContext* cert = internal::PeerCertificate(r->transfer->easy());
  if (cert == nullptr) return false;
  std::memcpy(buffer, &cert, sizeof cert);
  *length = sizeof cert;
  return true;
}

bool WinHttpSetStatusCallback(HInternet request, StatusCallback callback,
                              uint32_t notification_flags, uintptr_t reserved) {
  auto r = internal::FindAs<Request>(request, Object::Kind::kRequest);
  if (!r) return false;
  if (reserved != 0) return Failed(kErrorInvalidParameter);
  r->callback = std::move(callback);
  r->callback_flags = notification_flags;
  return true;
}

bool WinHttpSendRequest(HInternet request, const char* headers, uint32_t headers_length,
                        const void* optional, uint32_t optional_length, uint32_t total_length,
                        uintptr_t context) {
  auto r = internal::FindAs<Request>(request, Object::Kind::kRequest);
  if (!r) return false;
  if (optional_length != total_length || (optional == nullptr && optional_length != 0)) {
    return Failed(kErrorInvalidParameter);
  }
  if (r->state != Request::State::kOpen) return Failed(kErrorIncorrectHandleState);
  if (headers != nullptr && headers_length != 0) {
    std::vector<std::pair<std::string, std::string>> lines;
    if (!ParseHeaderLines(std::string_view(headers, headers_length), lines))
      return Failed(kErrorInvalidParameter);
    for (auto& line : lines) r->headers.push_back(std::move(line));
  }
  r->context = context;
  ConfigureExchange(*r, optional, optional_length);
  curlio::Transfer& t = *r->transfer;
  r->state = Request::State::kSending;
  t.Start();
  t.DriveUntil([&] { return t.RequestSent() || t.Done(); });
  // A failure after the request went out belongs to the reply.
  if (t.Cancelled() || (!t.RequestSent() && t.Code() != CURLE_OK)) return FailExchange(*r);
  r->state = Request::State::kSent;
  return true;
}

bool WinHttpReceiveResponse(HInternet request, void* reserved) {
  auto r = internal::FindAs<Request>(request, Object::Kind::kRequest);
  if (!r) return false;
  if (reserved != nullptr) return Failed(kErrorInvalidParameter);
  if (r->state != Request::State::kSent) return Failed(kErrorIncorrectHandleState);
  curlio::Transfer& t = *r->transfer;
  t.DriveUntil([&] { return t.HeadComplete(); });
  // A failure after the head belongs to the body.
  if (t.Cancelled() || (!t.HeadComplete() && t.Code() != CURLE_OK)) return FailExchange(*r);
  if (!t.HeadComplete()) {
    r->state = Request::State::kFailed;
    return Failed(kErrorInvalidServerResponse);
  }
  r->state = Request::State::kReceived;
  return true;
}

bool WinHttpQueryHeaders(HInternet request, uint32_t info_level, const char* name, void* buffer,
                         uint32_t* length, uint32_t* index) {
  auto r = internal::FindAs<Request>(request, Object::Kind::kRequest);
  if (!r) return false;
  if (info_level != kQueryRawHeadersCrlf || name != nullptr || index != nullptr ||
      length == nullptr) {
    return Failed(kErrorInvalidParameter);
  }
  if (r->state != Request::State::kReceived) return Failed(kErrorIncorrectHandleState);
  const std::string& head = r->transfer->Head();
  const uint32_t needed = static_cast<uint32_t>(head.size() + 1);
  if (buffer == nullptr || *length < needed) {
    *length = needed;
    return Failed(kErrorInsufficientBuffer);
  }
  std::memcpy(buffer, head.c_str(), needed);
  *length = needed - 1;
  return true;
}

bool WinHttpQueryDataAvailable(HInternet request, uint32_t* available) {
  auto r = internal::FindAs<Request>(request, Object::Kind::kRequest);
  if (!r) return false;
  if (available == nullptr) return Failed(kErrorInvalidParameter);
  if (r->state != Request::State::kReceived) return Failed(kErrorIncorrectHandleState);
  curlio::Transfer& t = *r->transfer;
  t.DriveUntil([&] { return t.Buffered() > 0; });
  if (t.Cancelled()) return FailExchange(*r);
  if (t.Buffered() == 0 && t.Code() != CURLE_OK) return FailExchange(*r);
  *available = static_cast<uint32_t>(std::min<size_t>(t.Buffered(), UINT32_MAX));
  return true;
}

bool WinHttpReadData(HInternet request, void* buffer, uint32_t to_read, uint32_t* read) {
  auto r = internal::FindAs<Request>(request, Object::Kind::kRequest);
  if (!r) return false;
  if (read == nullptr || (buffer == nullptr && to_read != 0)) return Failed(kErrorInvalidParameter);
  if (r->state != Request::State::kReceived) return Failed(kErrorIncorrectHandleState);
  *read = 0;
  if (to_read == 0) return true;
  curlio::Transfer& t = *r->transfer;
  t.DriveUntil([&] { return t.Buffered() > 0; });
  if (t.Cancelled()) return FailExchange(*r);
  if (t.Buffered() == 0 && t.Code() != CURLE_OK) return FailExchange(*r);
  *read = static_cast<uint32_t>(t.ReadBody(static_cast<char*>(buffer), to_read));
  return true;
}

}  // namespace quor::winhttp
