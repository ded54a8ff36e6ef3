#include "quorapp/quorapphttp/native_client.h"

#include "quorlib/config/config.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/httputil.h"
#include "quorlib/util/secret.h"
#include "quorlib/util/strconv.h"
#include "quorlib/util/reader.h"

#include <cstring>
#include <stop_token>

namespace quor::quorapphttp {

namespace wh = winhttp;

namespace {

// The last error of the library on this thread, as an error value.
Error LastWinError() { return Error::New(wh::ErrorText(wh::GetLastError())); }

// The library's text for `code`.
std::string ErrorCodeText(uint32_t code) { return wh::ErrorText(code); }

// The line logged when the current user has no proxy settings (every request of a user
// without a proxy): made once.
const std::string& NoUserProxyLine() {
  static const std::string line = "warning: winhttp.GetIEProxyConfigForCurrentUser failed with " +
                                  wh::ErrorText(wh::kErrorFileNotFound) +
                                  ", continue without proxy";
  return line;
}

// A header line fit for a log line: escaped, and without the value of a secret header.
std::string LoggableHeaderLine(std::string_view name, std::string_view value) {
  std::string out;
  for (unsigned char c : name) util::AppendEscapedByte(out, c);
  out += ": ";
  if (name == "Session-Token") {
    out += "(withheld)";
  } else {
    for (unsigned char c : value) util::AppendEscapedByte(out, c);
  }
  return out;
}

// The body size a parsed head announces, for reserving memory: its first Content-Length
// value when it begins with digits, at most `max_reserve` (the body may be larger; it is
// only read as it comes), 0 when none.
size_t ExpectedBodySize(const ResponseHead& head, size_t max_reserve) {
  const auto it = head.Headers.find(std::string_view("Content-Length"));
  if (it == head.Headers.end() || it->second.empty()) return 0;
  size_t value = 0;
  for (const char c : it->second.front()) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<size_t>(c - '0');
    if (value > max_reserve) return max_reserve;
  }
  return value;
}

}  // namespace

Result<HostPort> cleanlySplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) -> Result<HostPort> {
    const std::string text = "address " + std::string(hostport) + ": " + std::string(why);
    quorlog::Logf("error: cleanlySplitHostPort: error in SplitHostPort: %s", text.c_str());
    return Fail(text);
  };
  // One pass notes every position the checks below need.
  constexpr size_t npos = std::string_view::npos;
  size_t first_colon = npos, last_colon = npos, first_close = npos;
  bool second_close = false;  // a ']' after the first one
  bool inner_open = false;    // a '[' after the first byte
  for (size_t i = 0; i < hostport.size(); ++i) {
    switch (hostport[i]) {
      case ':':
        if (first_colon == npos) first_colon = i;
        last_colon = i;
        break;
      case ']':
        if (first_close == npos) {
          first_close = i;
        } else {
          second_close = true;
        }
        break;
      case '[':
        if (i > 0) inner_open = true;
        break;
      default:
        break;
    }
  }
  std::string_view host;
  bool missing_port = last_colon == npos;
  bool bracketed = false;
  if (!missing_port && hostport.front() == '[') {
    if (first_close == npos) return fail("missing ']' in address");
    if (first_close + 1 == hostport.size()) {
      missing_port = true;
    } else if (first_close + 1 != last_colon) {
      return fail(hostport[first_close + 1] == ':' ? "too many colons in address"
                                                   : "missing port in address");
    }
    host = hostport.substr(1, first_close - 1);
    bracketed = true;
  } else if (!missing_port) {
    host = hostport.substr(0, last_colon);
    if (first_colon != last_colon) return fail("too many colons in address");
  }
  if (missing_port) {
    // No port: the scheme's default. A bracketed address loses its brackets.
    std::string_view whole = hostport;
    if (whole.size() >= 2 && whole.front() == '[' && whole.back() == ']')
      whole = whole.substr(1, whole.size() - 2);
    return HostPort{std::string(whole), 0};
  }
  // Past the brackets (or anywhere when there are none) no bracket may follow.
  if (inner_open) return fail("unexpected '[' in address");
  if (bracketed ? second_close : first_close != npos) return fail("unexpected ']' in address");
  // The usual port of one to five digits directly; anything else takes the general
  // parse, for its error text.
  const std::string_view digits = hostport.substr(last_colon + 1);
  uint32_t value = 0;
  bool plain = !digits.empty() && digits.size() <= 5;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      plain = false;
      break;
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!plain) {
    auto port = util::ParseUint64(digits);
    if (!port) return Fail(port.error());
    value = *port > 65535 ? 65536 : static_cast<uint32_t>(*port);
  }
  if (value > 65535) return Failf("invalid port %s", std::string(digits).c_str());
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

std::unique_ptr<NativeClientImpl> NewNativeClient(int64_t timeout,
                                                  std::shared_ptr<NativeSession> session) {
  const bool use_tls = config::MustGet("QuorUseTLS") == "true";
  return std::make_unique<NativeClientImpl>(timeout, std::move(session), use_tls);
}

NativeClientImpl::FoundProxy::FoundProxy(FoundProxy&& other) noexcept : info(other.info) {
  other.info.proxy = nullptr;
  other.info.proxy_bypass = nullptr;
}

NativeClientImpl::FoundProxy::~FoundProxy() {
  wh::GlobalFree(info.proxy);
  wh::GlobalFree(info.proxy_bypass);
}

void NativeClientImpl::Exchange::CloseOnCancel::operator()() const {
  if (const uint64_t h = slot->request.exchange(0)) wh::WinHttpCloseHandle(wh::HInternet{h});
}

NativeClientImpl::Exchange::Exchange(std::stop_token cancel) {
  on_cancel.emplace(std::move(cancel), CloseOnCancel{&slot});
}

NativeClientImpl::Exchange::~Exchange() {
  on_cancel.reset();
  // Not taken out by a cancellation. The certificate check may have closed it already;
  // closing it again then fails harmlessly.
  if (const uint64_t h = slot.request.exchange(0)) wh::WinHttpCloseHandle(wh::HInternet{h});
  if (connect != wh::kNullHandle) wh::WinHttpCloseHandle(connect);
}

// A reply body read from the open request as it arrives (step 7 done by the reader). It
// holds the request's handles until it is closed; cancelling the request ends reads too.
class NativeClientImpl::StreamedBody final : public apptypes::ReadCloser {
 public:
  StreamedBody(std::unique_ptr<Exchange> exchange, size_t max_body)
      : exchange_(std::move(exchange)), max_body_(max_body) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (!exchange_) return Fail("read on closed body");
    if (ended_ || n == 0) return ended_ ? Fail(util::EndOfStream) : Result<size_t>(0);
    const wh::HInternet req{exchange_->slot.request.load()};
    if (available_ == 0) {
      if (req == wh::kNullHandle || !wh::WinHttpQueryDataAvailable(req, &available_))
        return Failed();
      if (available_ == 0) {
        ended_ = true;
        return Fail(util::EndOfStream);
      }
    }
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(n, available_));
    if (max_body_ > 0 && read_ + want > max_body_) {
      return Fail(BodyTooLarge().WithText(Sprintf("reply body larger than %zu bytes", max_body_)));
    }
    uint32_t got = 0;
    if (!wh::WinHttpReadData(req, buf, want, &got)) return Failed();
    if (got == 0) {
      ended_ = true;
      return Fail(util::EndOfStream);
    }
    available_ -= std::min(available_, got);
    read_ += got;
    return static_cast<size_t>(got);
  }

  Result<void> Close() override {
    exchange_.reset();
    return Ok();
  }

 private:
  // A failed step 7, logged as runRequest logs it; a cancelled request reads as cancelled.
  Result<size_t> Failed() {
    const bool cancelled = exchange_->slot.request.load() == 0;
    Error err = cancelled ? Error::New(std::string(kRequestCanceled)) : LastWinError();
    quorlog::Logf("error: runRequest (7): %s", err.c_str());
    return Fail(std::move(err));
  }

  std::unique_ptr<Exchange> exchange_;
  const size_t max_body_;
  uint32_t available_ = 0;  // announced by the last query and not read yet
  size_t read_ = 0;
  bool ended_ = false;
};

Result<apptypes::HTTPResponse> NativeClientImpl::Do(Request request) {
  // On the heap only when a streamed body takes it over; else here, without an allocation.
  // Either way it closes the handles when Do returns, unless the body has it.
  std::unique_ptr<Exchange> owned;
  std::optional<Exchange> local;
  Exchange& exchange = request.StreamBody && request.Method != "HEAD"
                           ? *(owned = std::make_unique<Exchange>(request.Cancel))
                           : local.emplace(request.Cancel);
  HttpResp r;
  runRequest(request, exchange, r);
  if (r.err) {
    if (r.err->Is(BodyTooLarge())) return Fail(*r.err);
    if (request.Cancel.stop_requested())
      return Fail(NewURLError(request.Method, request.URL, kRequestCanceled));
    return Fail(NewURLError(request.Method, request.URL, r.err->Text()));
  }
  // Parsed by runRequest once the head came; an error if it is malformed.
  if (r.head_error) return Fail(std::move(*r.head_error));
  apptypes::HTTPResponse response;
  response.StatusCode = r.head.StatusCode;
  response.Status = std::move(r.head.Status);
  response.Headers = std::move(r.head.Headers);
  if (request.StreamBody && request.Method != "HEAD") {
    response.Body = std::make_unique<StreamedBody>(std::move(owned), request.MaxBodyBytes);
  } else {
    response.Body =
        apptypes::NewBytesBody(request.Method == "HEAD" ? Bytes() : std::move(r.body));
  }
  return response;
}

void NativeClientImpl::runRequest(Request& request, Exchange& exchange, HttpResp& out) {
  CancelSlot& slot = exchange.slot;
  auto fail = [&out](const char* log_format, Error err) {
    quorlog::Logf(log_format, err.c_str());
    out.err = std::move(err);
  };

  // 1: the connection handle.
  auto host_port = cleanlySplitHostPort(request.Host);
  if (!host_port) return fail("error: runRequest (1): %s", host_port.error());
  const wh::HInternet connect =
      wh::WinHttpConnect(session_->HSession, host_port->host.c_str(), host_port->port, 0);
  if (connect == wh::kNullHandle) return fail("error: runRequest (1): %s", LastWinError());
  exchange.connect = connect;  // closed with the exchange

  // 2: the request handle, closed before the connection's (by the exchange).
  if (!useTLS_) quorlog::Log("debug: setting insecure flag");
  const wh::HInternet req =
      wh::WinHttpOpenRequest(connect, request.Method.c_str(), request.Target.c_str(), nullptr,
                             nullptr, nullptr, useTLS_ ? wh::kFlagSecure : 0);
  if (req == wh::kNullHandle) return fail("error: runRequest (2): %s", LastWinError());
  slot.request.store(static_cast<uint64_t>(req));
  if (request.Cancel.stop_requested()) {
    out.err = Error::New(std::string(kRequestCanceled));
    return;
  }

  // 3: headers, each name once with its first value.
  for (const auto& [name, values] : request.Header) {
    if (values.empty()) continue;
    std::string line = name + ": " + values.front();
    const bool added = wh::WinHttpAddRequestHeaders(
        req, line.data(), static_cast<int32_t>(line.size()), wh::kAddReqFlagAdd);
    util::Zero(line);
    if (added) continue;
    if (wh::GetLastError() != wh::kErrorInvalidParameter)
      return fail("error: runRequest (3): %s", LastWinError());
    quorlog::Logf("warn: NativeClientImpl: Could not add header to req: %s",
                  LoggableHeaderLine(name, values.front()).c_str());
  }

  // 3.1: time-outs.
  const int64_t ms64 = timeout_ * 1000;
  const int32_t ms = ms64 > INT32_MAX ? INT32_MAX : ms64 < 0 ? 0 : static_cast<int32_t>(ms64);
  if (!wh::WinHttpSetTimeouts(req, 0, ms, ms, ms))
    return fail("error: runRequest (3.1): %s", LastWinError());

  // 3.5: the certificate check of a pinned host, by host name whatever the scheme. The
  // host part split at step 1 is the one to look up (splitting it again gives the same).
  const std::string& pinned_host = host_port->host;
  if (const NativeSession::PinnedCheck* check = session_->GetValidationCallback(pinned_host)) {
    // "debug: Disabling WinHTTP CA for <host> to pin certificates", made with the session.
    quorlog::Log(check->log_line);
    const uint32_t flags = wh::kSecurityFlagIgnoreUnknownCa;
    if (!wh::WinHttpSetOption(req, wh::kOptionSecurityFlags, &flags, sizeof flags)) {
      return fail("error: runRequest (3.5.1): %s", LastWinError());
    }
    if (!wh::WinHttpSetStatusCallback(req, check->callback, wh::kCallbackFlagSendingRequest,
                                      0)) {
      return fail("error: runRequest (3.5.2): %s", LastWinError());
    }
  }

  // 3.6 and 3.7: the proxy.
  auto proxy = getProxyForUrl(request.URL);
  if (!proxy) return fail("error: runRequest(3.6): %s", proxy.error());
  if (*proxy &&
      !wh::WinHttpSetOption(req, wh::kOptionProxy, &(*proxy)->info, sizeof(wh::ProxyInfo))) {
    return fail("error: runRequest(3.7): %s", LastWinError());
  }

  // 3.8: the whole body, in memory.
  Bytes body;
  if (request.Body) {
    auto read = util::ReadAll(*request.Body, body);
    request.Body.reset();
    if (!read) {
      out.err = read.error();
      return;
    }
  }

  // 4 and 5: send, then the response head.
  const uint32_t size = static_cast<uint32_t>(body.size());
  if (!wh::WinHttpSendRequest(req, nullptr, 0, body.empty() ? nullptr : body.data(), size, size,
                              0)) {
    return fail("error: runRequest (4): %s", LastWinError());
  }
  if (!wh::WinHttpReceiveResponse(req, nullptr))
    return fail("error: runRequest (5): %s", LastWinError());

  // 6: the raw head, size first.
  uint32_t head_size = 0;
  if (wh::WinHttpQueryHeaders(req, wh::kQueryRawHeadersCrlf, nullptr, nullptr, &head_size,
                              nullptr)) {
    return fail("error: runRequest (6): %s", Error::New("the head size query did not fail"));
  }
  if (wh::GetLastError() != wh::kErrorInsufficientBuffer)
    return fail("error: runRequest (6): %s", LastWinError());
  std::string head(head_size, '\0');
  if (!wh::WinHttpQueryHeaders(req, wh::kQueryRawHeadersCrlf, nullptr, head.data(), &head_size,
                               nullptr)) {
    return fail("error: runRequest (6): %s", LastWinError());
  }
  head.resize(::strnlen(head.data(), head.size()));
  out.headers = std::move(head);
  if (Result<void> parsed = ParseResponseHeadInto(out.headers, out.head); !parsed)
    out.head_error = std::move(parsed.error());

  // 6.1: a HEAD reply has no body.
  if (request.Method == "HEAD") return;

  // 6.2: a body the caller will not take is not read.
  const size_t max_body = request.MaxBodyBytes;
  const auto too_large = [&out, max_body]() {
    out.err = BodyTooLarge().WithText(Sprintf("reply body larger than %zu bytes", max_body));
  };
  if (max_body > 0) {
    if (!out.head_error) {
      const auto announced = util::ParseContentLengthHeader(out.head.Headers);
      if (announced && *announced > 0 && static_cast<uint64_t>(*announced) > max_body)
        return too_large();
    }
  }

  // A streamed body is read by its reader (step 7 there).
  if (request.StreamBody) return;

  // 7: the body, as long as bytes are available. Room for the announced length is made at
  // once, up to 16 MiB or up to the caller's limit when it set one (a larger body would
  // otherwise be copied each time the buffer doubles).
  constexpr size_t kMaxReserve = 16 << 20;
  if (!out.head_error)
    out.body.reserve(ExpectedBodySize(out.head, max_body > 0 ? max_body : kMaxReserve));
  for (;;) {
    uint32_t available = 0;
    if (!wh::WinHttpQueryDataAvailable(req, &available))
      return fail("error: runRequest (7): %s", LastWinError());
    if (available == 0) break;
    if (max_body > 0 && out.body.size() + available > max_body) return too_large();
    bool read = true;
    uint32_t got = 0;
    const size_t old = out.body.size();
    out.body.resize_and_overwrite(old + available, [&](char* data, size_t) {
      read = wh::WinHttpReadData(req, data + old, available, &got);
      return old + got;
    });
    if (!read) return fail("error: runRequest (7): %s", LastWinError());
    if (got == 0) break;
  }
}

Result<std::optional<NativeClientImpl::FoundProxy>> NativeClientImpl::getProxyForUrl(
    const std::string& url) {
  // One ask of the library; with auto-logon only after a login failure without it.
  auto ask = [&](wh::AutoproxyOptions options, wh::ProxyInfo& info) -> uint32_t {
    if (wh::WinHttpGetProxyForUrl(session_->HSession, url.c_str(), &options, &info)) return 0;
    const uint32_t code = wh::GetLastError();
    if (code != wh::kErrorLoginFailure) return code;
    options.auto_logon_if_challenged = true;
    if (wh::WinHttpGetProxyForUrl(session_->HSession, url.c_str(), &options, &info)) return 0;
    return wh::GetLastError();
  };
  auto found = [](FoundProxy proxy) -> Result<std::optional<FoundProxy>> {
    quorlog::Logf("debug: Got autoproxy info: %s",
                  proxy.info.proxy != nullptr ? proxy.info.proxy : "");
    return std::optional<FoundProxy>(std::move(proxy));
  };

  FoundProxy detected;
  wh::AutoproxyOptions automatic;
  automatic.flags = wh::kAutoProxyAutoDetect;
  automatic.auto_detect_flags = wh::kAutoDetectTypeDhcp | wh::kAutoDetectTypeDnsA;
  uint32_t code = ask(automatic, detected.info);
  if (code == 0) return found(std::move(detected));
  if (code == wh::kErrorUnrecognizedScheme) {
    quorlog::Logf("warning: impl.runGetProxy failed with %s, continue without proxy",
                  ErrorCodeText(code).c_str());
    return std::optional<FoundProxy>();
  }
  if (code != wh::kErrorAutodetectionFailed) {
    quorlog::Logf("error: getProxyForUrl (1): %s: err: %s", url.c_str(),
                  ErrorCodeText(code).c_str());
    return Fail(ErrorCodeText(code));
  }

  wh::CurrentUserIeProxyConfig user;
  struct FreeUserConfig {
    wh::CurrentUserIeProxyConfig& c;
    ~FreeUserConfig() {
      wh::GlobalFree(c.auto_config_url);
      wh::GlobalFree(c.proxy);
      wh::GlobalFree(c.proxy_bypass);
    }
  } free_user{user};
  if (!wh::WinHttpGetIEProxyConfigForCurrentUser(&user)) {
    code = wh::GetLastError();
    if (code == wh::kErrorFileNotFound) {
      quorlog::Log(NoUserProxyLine());
      return std::optional<FoundProxy>();
    }
    quorlog::Logf("error: getProxyForUrl (2): %s: err: %s", url.c_str(),
                  ErrorCodeText(code).c_str());
    return Fail(ErrorCodeText(code));
  }
  if (user.proxy != nullptr) {
    FoundProxy named;
    named.info.access_type = wh::kAccessTypeNamedProxy;
    named.info.proxy = std::exchange(user.proxy, nullptr);
    named.info.proxy_bypass = std::exchange(user.proxy_bypass, nullptr);
    return found(std::move(named));
  }
  if (user.auto_config_url == nullptr) {
    quorlog::Log("debug: no IE settings, continue without proxy");
    return std::optional<FoundProxy>();
  }
  FoundProxy scripted;
  wh::AutoproxyOptions script;
  script.flags = wh::kAutoProxyConfigUrl;
  script.auto_config_url = user.auto_config_url;
  code = ask(script, scripted.info);
  if (code != 0) {
    quorlog::Logf("error: getProxyForUrl (3): %s: err: %s", url.c_str(),
                  ErrorCodeText(code).c_str());
    return Fail(ErrorCodeText(code));
  }
  return found(std::move(scripted));
}

}  // namespace quor::quorapphttp
