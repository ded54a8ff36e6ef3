// The native client's process-wide session and the certificate check of pinned hosts.

#include "quorapp/quorapphttp/native_client.h"
#include "quorapp/quorapphttp/once.h"
#include "quorlib/quorlog/log.h"

#include <memory>
#include <string>
#include <string_view>

namespace quor::quorapphttp {

namespace wh = winhttp;

namespace {

constexpr char kUserAgent[] = "Quor WinHTTP";

// The check of one pinned host, run by the library when a request to it is about to be
// sent. A refused certificate closes the request handle, which makes the send fail.
// `host` and `pins` belong to the session (see NativeSession::pinnedCerts).
wh::StatusCallback makeValidationCallback(const std::string* host, const PinnedCerts* pins) {
  return [host, pins](wh::HInternet request, uintptr_t, uint32_t status, void*, uint32_t) {
    if (status != wh::kCallbackStatusSendingRequest) return;
    if (auto ok = sslValidate(request, *pins); !ok) {
      quorlog::Logf("error: validation for %s failed: %s", host->c_str(), ok.error().c_str());
      wh::WinHttpCloseHandle(request);
    }
  };
}

}  // namespace

NativeSession::~NativeSession() { wh::WinHttpCloseHandle(HSession); }

const NativeSession::PinnedCheck* NativeSession::GetValidationCallback(std::string_view host) const {
  auto it = sslValidationCbs.find(host);
  return it == sslValidationCbs.end() ? nullptr : &it->second;
}

Result<std::shared_ptr<NativeSession>> NewNativeSession() {
  const wh::HInternet h =
      wh::WinHttpOpen(kUserAgent, wh::kAccessTypeDefaultProxy, nullptr, nullptr, 0);
  if (h == wh::kNullHandle) return Fail(wh::ErrorText(wh::GetLastError()));
  return std::make_shared<NativeSession>(h);
}

Result<std::shared_ptr<NativeSession>> NewSessionWithPinning(const PinnedHosts& pins) {
  QUOR_TRY_ASSIGN(std::shared_ptr<NativeSession> session, NewNativeSession());
  for (const auto& [host, certs] : pins) {
    const auto kept = session->pinnedCerts.emplace(host, certs).first;
    // As "%s" would write the host: up to a NUL byte.
    std::string line = "debug: Disabling WinHTTP CA for ";
    line += std::string_view(host.c_str());
    line += " to pin certificates";
    session->sslValidationCbs.emplace(
        host, NativeSession::PinnedCheck{makeValidationCallback(&kept->first, &kept->second),
                                         std::move(line)});
  }
  return session;
}

const Result<std::shared_ptr<NativeSession>>& SharedNativeSession() {
  static auto* sessionOnce = new OnceResult<std::shared_ptr<NativeSession>>;
  return sessionOnce->Get([]() -> Result<std::shared_ptr<NativeSession>> {
    auto pins = buildPinnedHosts();
    auto session = pins ? NewSessionWithPinning(*pins)
                        : Result<std::shared_ptr<NativeSession>>(Fail(pins.error()));
    if (!session) {
      quorlog::Logf("error: NewHTTPClient: set-up of the shared session failed: %s",
                    session.error().c_str());
    } else {
      quorlog::Logf("debug: NewHTTPClient: shared session set up with %zu pinned hosts",
                    pins->size());
    }
    return session;
  });
}

Result<void> sslValidate(wh::HInternet request, const PinnedCerts& pins) {
  uint32_t size = 0;
  if (!wh::WinHttpQueryOption(request, wh::kOptionServerCertContext, nullptr, &size) &&
      wh::GetLastError() != wh::kErrorInsufficientBuffer) {
    return Fail("Error: Failure to get server certificate context: " +
                wh::ErrorText(wh::GetLastError()));
  }
  const wh::CertContext* cert = nullptr;
  size = sizeof cert;
  if (!wh::WinHttpQueryOption(request, wh::kOptionServerCertContext, &cert, &size)) {
    return Fail("Error: failure to get server certificate context (2): " +
                wh::ErrorText(wh::GetLastError()));
  }
  std::unique_ptr<const wh::CertContext, void (*)(const wh::CertContext*)> owner(
      cert, &wh::CertFreeCertificateContext);
  if (cert->encoded == nullptr || cert->encoded_size == 0)
    return Fail("Error: encoded cert is nil");
  const BytesView der(reinterpret_cast<const char*>(cert->encoded), cert->encoded_size);
  // The pinned leaf parsed when the pins were built, so bytes equal to it parse too; only a
  // certificate that differs is parsed here (which costs more than the whole comparison).
  if (der == pins.Leaf) return Ok();
  if (!ParsesAsCertificate(der)) return Fail("Failure to parse certificate");
  return Fail("Failure to validate certificate");
}

}  // namespace quor::quorapphttp
