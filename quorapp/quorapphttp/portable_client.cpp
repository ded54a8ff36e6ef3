/*
 * Sends requests through libcurl and streams the replies. NewPortableClient turns the time-out
 * text into seconds and picks a transport, pinned or default according to the QuorUseTLS setting.
 * Do copies headers and body into a transfer, applies the pins of the host, and drives the
 * transfer until the reply's head is complete. The transfer then belongs to the response's body,
 * whose Read drives it further and whose Close ends it.
 */
#include "quorapp/quorapphttp/portable_client.h"

#include "quorapp/quorapphttp/curlio/curlio.h"
#include "quorapp/quorapphttp/pins.h"
#include "quorlib/config/config.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/secret.h"
#include "quorlib/util/reader.h"

#include <mutex>
#include <optional>
#include <stop_token>

namespace quor::quorapphttp {

// Each transport has a pool of its own, so connections opened without pins are not reused by the
// pinned transport.
struct Transport {
  std::shared_ptr<curlio::Pool> pool;
  // Pins of the hosts whose CA is their only root; none on the default transport.
  std::optional<PinnedHosts> pins;
};

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kKeepAliveSeconds = 30;

// Never freed, so logging still works while static objects are destroyed.
quorlog::StdoutTagLogger& Log() {
  static auto* log = new quorlog::StdoutTagLogger("portable");
  return *log;
}

// Guards the first construction of the pinned transport and every later look-up of it.
std::mutex transportMutex;
std::shared_ptr<const Transport> pinnedTransport;  // guarded by transportMutex

// Needs no mutex: the language makes the first initialisation of a local static thread-safe.
std::shared_ptr<const Transport> DefaultTransport() {
  static auto* transport = new std::shared_ptr<const Transport>(
      std::make_shared<const Transport>(Transport{std::make_shared<curlio::Pool>(), std::nullopt}));
  return *transport;
}

// The host name of a request's host part: without port and brackets.
std::string_view HostName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    // With "[::1]:443" `end` is 4, and the three characters from index 1 give "::1". Without a
    // closing bracket the text is returned unchanged.
    const size_t end = host.find(']');
    return end == std::string_view::npos ? host : host.substr(1, end - 1);
  }
  const size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

// A reply body read from its transfer. Cancelling the request ends reads too.
class TransferBody final : public apptypes::ReadCloser {
 public:
  // The callback holds a bare pointer to the transfer, which the member order keeps valid. If the
  // request was cancelled already, the callback runs at once, inside this constructor.
  TransferBody(std::unique_ptr<curlio::Transfer> transfer, std::stop_token cancel)
      : transfer_(std::move(transfer)),
        on_cancel_(std::in_place, std::move(cancel), CancelTransfer{transfer_.get()}) {}

  curlio::Transfer& transfer() { return *transfer_; }

  Result<size_t> Read(char* buf, size_t n) override {
    if (!transfer_) return Fail("read on closed body");
    curlio::Transfer& t = *transfer_;
    // Can return with nothing buffered, after a cancel, a failure or the end of the body. The
    // order of the checks below matters: a cancel wins over bytes already received, while received
    // bytes are handed out before a transfer error is reported.
    t.DriveUntil([&] { return t.Buffered() > 0; });
    if (t.Cancelled()) return Fail(std::string(kRequestCanceled));
    if (t.Buffered() > 0) return t.ReadBody(buf, n);
    if (t.Code() != CURLE_OK) return Fail(t.ErrorText());
    return Fail(util::EndOfStream);
  }

  Result<void> Close() override {
    // Destroying the stop callback waits for one running on another thread, so Cancel can't touch
    // a transfer that the next line frees. A second Close finds both empty and does nothing.
    on_cancel_.reset();
    transfer_.reset();
    return Ok();
  }

 private:
  struct CancelTransfer {
    curlio::Transfer* transfer;
    void operator()() const { transfer->Cancel(); }
  };
  std::unique_ptr<curlio::Transfer> transfer_;
  // Declared after the transfer: removed before it.
  std::optional<std::stop_callback<CancelTransfer>> on_cancel_;
};

}  // namespace

std::shared_ptr<const Transport> getTransport() {
  if (config::MustGet("QuorUseTLS") != "true") return DefaultTransport();
  std::lock_guard lock(transportMutex);
  if (pinnedTransport) return pinnedTransport;
  auto pins = buildPinnedHosts();
  // Critical ends the process, so `*pins` below is reached only with a value.
  if (!pins) Log().Critical("buildPinnedHosts failed: %s", pins.error().c_str());
  pinnedTransport = std::make_shared<const Transport>(
      Transport{std::make_shared<curlio::Pool>(), std::move(*pins)});
  return pinnedTransport;
}

Result<std::unique_ptr<PortableClient>> NewPortableClient(std::string_view timeout) {
  QUOR_TRY_ASSIGN(int64_t seconds, ClientTimeoutSeconds(timeout));
  Log().Info("NewPortableClient: new default portable client, time-out %llds",
             static_cast<long long>(seconds));
  return std::make_unique<PortableClient>(seconds, getTransport());
}

Result<apptypes::HTTPResponse> PortableClient::Do(Request request) {
  auto url_error = [&](std::string_view cause) {
    return Fail(NewURLError(request.Method, request.URL, cause));
  };

  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, values] : request.Header) {
    // A name without values is skipped; of several values only the first is sent.
    if (values.empty()) continue;
    // Checked before a transfer exists. The error quotes the name and leaves out the value, which
    // may be secret.
    if (!curlio::HeaderTextOk(name) || !curlio::HeaderTextOk(values.front())) {
      return url_error("invalid header field for " + QuoteText(name));
    }
    headers.emplace_back(name, values.front());
  }
  Bytes body;
  if (request.Body) {
    // The whole body is read into memory before anything is sent, so a failing reader means no
    // request goes out.
    auto read = util::ReadAll(*request.Body, body);
    if (!read) return url_error(read.error().Text());
  }

  auto transfer = std::make_unique<curlio::Transfer>(transport_->pool);
  CURL* easy = transfer->easy();
  transfer->SetUrl(request.URL);
  // The flag tells an empty body from none at all, which `body` alone can't show.
  transfer->SetMethod(request.Method, std::move(body), request.Body != nullptr);
  static const curlio::HeaderTails& tails = curlio::TailsFor({});
  transfer->SetHeaders(curlio::BuildHeaderList(headers, tails, transfer->SendsBody()));
  // Wipes the local copies once the header list is built; the request's own values are wiped by
  // its destructor.
  for (auto& header : headers) util::Zero(header.second);
  // With 0 or less the option stays unset, which in libcurl means no limit on the whole transfer.
  if (timeout_ > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(timeout_));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 makes libcurl require that the certificate names the host, for pinned hosts too.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (transport_->pins && request.Scheme == "https") {
    auto pinned = transport_->pins->find(HostName(request.Host));
    if (pinned != transport_->pins->end()) {
      // The pinned CA is the only root: no bundle, no directory of the system's roots.
      curl_blob roots{const_cast<char*>(pinned->second.CAsPEM.data()), pinned->second.CAsPEM.size(),
                      CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      // CURL_BLOB_COPY makes libcurl copy the text during this call, so `roots` may go out of
      // scope.
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
    }
  }

  // Made before Start, so that a cancel also ends the wait for the head. On the early returns
  // below its destructor frees the transfer.
  auto stream = std::make_unique<TransferBody>(std::move(transfer), request.Cancel);
  curlio::Transfer& t = stream->transfer();
  t.Start();
  t.DriveUntil([&] { return t.HeadComplete(); });
  // Tested first, so that a cancelled request reports the cancel and not whatever the broken
  // transfer left as its error.
  if (t.Cancelled()) return url_error(kRequestCanceled);
  if (!t.HeadComplete())
    return url_error(t.Code() != CURLE_OK ? t.ErrorText() : "no response head");
  QUOR_TRY_ASSIGN(ResponseHead head, ParseResponseHead(t.Head()));
  apptypes::HTTPResponse response;
  response.StatusCode = head.StatusCode;
  response.Status = std::move(head.Status);
  response.Headers = std::move(head.Headers);
  response.Body = std::move(stream);
  return response;
}

}  // namespace quor::quorapphttp
