#pragma once

// The native client: each request through the WinHTTP-shaped library over one session for
// the process. For a pinned host the library's check of the issuing authority is switched
// off and replaced by a certificate-check callback that, after the TLS handshake and before
// any byte of the request, compares the server's certificate with the pinned leaf byte for
// byte; the host name and validity checks stay on.

#include "quorapp/quorapphttp/client.h"
#include "quorapp/quorapphttp/pins.h"
#include "quorapp/quorapphttp/winhttp/winhttp.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

namespace quor::quorapphttp {

// The one session of the process (user agent "Quor WinHTTP") with the certificate-check
// callback of each pinned host. Read-only once made; shared by every native client.
class NativeSession {
 public:
  explicit NativeSession(winhttp::HInternet session) : HSession(session) {}
  // Closes the session handle.
  ~NativeSession();
  NativeSession(const NativeSession&) = delete;
  NativeSession& operator=(const NativeSession&) = delete;

  // The certificate check of one pinned host: its callback and the debug line a request
  // to the host logs when it switches the authority check off (made once, as it is the
  // same for every request).
  struct PinnedCheck {
    winhttp::StatusCallback callback;
    std::string log_line;
  };

  // The certificate check of `host`, or null when the host is not pinned.
  const PinnedCheck* GetValidationCallback(std::string_view host) const;

  const winhttp::HInternet HSession;
  // The pins of each pinned host. Map entries never move, so the callbacks hold plain
  // pointers to their host and pins: a callback copied into a request handle then fits in
  // the function object itself, with nothing to allocate or count per request. A callback
  // runs only while a client (which holds the session) sends a request.
  std::map<std::string, PinnedCerts, std::less<>> pinnedCerts;
  std::map<std::string, PinnedCheck, std::less<>> sslValidationCbs;
};

// A session without pins; the library's error when it cannot be opened.
Result<std::shared_ptr<NativeSession>> NewNativeSession();
// A session with one certificate-check callback per host of `pins`.
Result<std::shared_ptr<NativeSession>> NewSessionWithPinning(const PinnedHosts& pins);
// The process's session, set up by the first call (pins, then the session); the outcome of
// that set-up is returned to every call. Safe from any thread: one caller sets up, the
// others wait for its outcome.
const Result<std::shared_ptr<NativeSession>>& SharedNativeSession();

// The certificate check of a pinned host on a request handle, run from the callback:
// success when the server's certificate is exactly `pins.Leaf`.
Result<void> sslValidate(winhttp::HInternet request, const PinnedCerts& pins);

// A host and port split from the host part of an address; port 0 when it names none.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
// Splits "host", "host:port" or "[v6]:port". A malformed text is logged
// ("error: cleanlySplitHostPort: error in SplitHostPort: %s") and fails, as does a port
// that is not a decimal number below 65536.
Result<HostPort> cleanlySplitHostPort(std::string_view hostport);

class NativeClientImpl final : public NativeClient {
 public:
  NativeClientImpl(int64_t timeout, std::shared_ptr<NativeSession> session, bool useTLS)
      : useTLS_(useTLS), session_(std::move(session)), timeout_(timeout) {}

  // Runs the request on the calling thread, from connecting to the last byte of the reply,
  // and returns the reply with its body held in memory. Cancelling the request closes its
  // handle, which ends whatever step it is in.
  Result<apptypes::HTTPResponse> Do(Request request) override;
  // False: an account's pause lets a request in flight finish.
  bool ObservesPause() const override { return false; }

  bool useTLS() const { return useTLS_; }
  int64_t timeout() const { return timeout_; }

 private:
  // The request handle while it is open; whoever takes it out closes it.
  struct CancelSlot {
    std::atomic<uint64_t> request{0};
  };
  // The handles of one request and its cancel registration: on destruction the
  // registration goes, then the request handle, then the connection handle. Held by Do,
  // or by a streamed body until it is closed.
  struct Exchange {
    explicit Exchange(std::stop_token cancel);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    struct CloseOnCancel {
      CancelSlot* slot;
      void operator()() const;
    };
    CancelSlot slot;
    winhttp::HInternet connect{};
    std::optional<std::stop_callback<CloseOnCancel>> on_cancel;
  };
  class StreamedBody;
  struct HttpResp {
    std::string headers;  // the raw response head
    // The head parsed in place once it has come (step 6); Do hands over `head_error` if
    // it has one.
    ResponseHead head;
    std::optional<Error> head_error;
    Bytes body;
    std::optional<Error> err;
  };
  // A proxy found for an address; owns the library's texts.
  struct FoundProxy {
    FoundProxy() = default;
    FoundProxy(FoundProxy&& other) noexcept;
    FoundProxy& operator=(FoundProxy&&) = delete;
    ~FoundProxy();
    winhttp::ProxyInfo info;
  };

  // Steps 1 to 7 on the handles of `exchange`; with request.StreamBody step 7 is left to
  // the reader of the body.
  // Fills `out` (given empty), which the caller keeps: no move of the result per request.
  void runRequest(Request& request, Exchange& exchange, HttpResp& out);
  Result<std::optional<FoundProxy>> getProxyForUrl(const std::string& url);

  const bool useTLS_;
  const std::shared_ptr<NativeSession> session_;
  const int64_t timeout_;  // seconds
};

// A native client over `session`; useTLS is QuorUseTLS being exactly "true".
std::unique_ptr<NativeClientImpl> NewNativeClient(int64_t timeout,
                                                  std::shared_ptr<NativeSession> session);

}  // namespace quor::quorapphttp
