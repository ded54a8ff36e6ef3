#pragma once

// Inside the WinHTTP-shaped layer: the objects behind handles and the helpers the calls
// share. Not for use outside winhttp/.

#include "quorapp/quorapphttp/curlio/curlio.h"
#include "quorapp/quorapphttp/winhttp/winhttp.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::winhttp::internal {

// Sets the calling thread's last error.
void SetLastError(uint32_t code);
// Fails a call: sets the last error and returns false.
inline bool Failed(uint32_t code) {
  SetLastError(code);
  return false;
}
// The error code for a failed libcurl exchange.
uint32_t FromCurlCode(CURLcode code);

struct Object {
  enum class Kind { kSession, kConnect, kRequest };
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  // Called once when the handle is closed, from the closing thread.
  virtual void OnClose() {}
  const Kind kind;
};

struct Session final : Object {
  Session() : Object(Kind::kSession) {}
  // The agent's line and the suppression lines that end every request's header list.
  const curlio::HeaderTails* header_tails = nullptr;
  std::shared_ptr<curlio::Pool> pool;
};

struct Connect final : Object {
  Connect() : Object(Kind::kConnect) {}
  std::shared_ptr<Session> session;
  std::string server;
  uint16_t port = 0;
};

// The proxy of one request, as set by kOptionProxy.
struct ProxyChoice {
  std::string proxy;     // empty: no proxy
  std::string no_proxy;  // curl's list: host names separated by ","
};

struct Request final : Object {
  enum class State { kOpen, kSending, kSent, kReceived, kFailed };

  Request() : Object(Kind::kRequest) {}
  ~Request() override;
  // Cancels the exchange; the owning thread's call in progress fails.
  void OnClose() override;

  // Set when opened; then only the owning thread changes the fields, except `closed`.
  HInternet self = kNullHandle;
  std::shared_ptr<Connect> connect;
  std::string verb;
  std::string target;
  bool secure = false;
  std::vector<std::pair<std::string, std::string>> headers;
  int32_t connect_ms = 0;
  int32_t send_ms = 0;
  int32_t receive_ms = 0;
  uint32_t security_flags = 0;
  std::optional<ProxyChoice> proxy;
  StatusCallback callback;
  uint32_t callback_flags = 0;
  uintptr_t context = 0;
  State state = State::kOpen;
  // Made with the handle, inside it (one allocation less per request); it never changes
  // afterwards, so another thread may cancel it.
  std::optional<curlio::Transfer> transfer;
  std::atomic<bool> closed{false};
};

// Registers an object and returns its new handle.
HInternet Register(std::shared_ptr<Object> object);
// The object of an open handle of the given kind, or null with the last error set
// (kErrorInvalidHandle, kErrorIncorrectHandleType).
std::shared_ptr<Object> Find(HInternet handle, Object::Kind kind);
template <class T>
std::shared_ptr<T> FindAs(HInternet handle, Object::Kind kind) {
  return std::static_pointer_cast<T>(Find(handle, kind));
}

// kOptionProxy for a request of the given scheme: the proxy to use, or nullopt when the
// settings name none for the scheme. Fails (false) on an access type it does not know.
bool ChooseProxy(const ProxyInfo& info, bool secure, ProxyChoice& out);

// With `forgive`, makes the TLS handshake of `easy` accept an unknown or untrusted issuer
// and nothing else; without, sets curl's full check back.
void SetIssuerCheck(CURL* easy, bool forgive);
// The server certificate of the connection `easy` is using, or null with the last error set.
const CertContext* PeerCertificate(CURL* easy);

// A copy of `text` for the caller to free with GlobalFree.
char* GlobalText(std::string_view text);

}  // namespace quor::winhttp::internal
