#pragma once

// A small synchronous HTTP library with the calls and contracts of the Windows HTTP
// library that the native client is written against, implemented over libcurl: a session
// opens connection handles, a connection opens request handles, and a request is sent,
// its response head received and queried, and its body read in the data-available and
// read loop. Texts are UTF-8 rather than UTF-16.
//
// Calls report failure by their result (false, or a zero handle) and leave the reason, a
// numeric error code (ERROR_... below), for GetLastError on the same thread.
//
// Handles are numbers, never reused: a closed or unknown handle fails with
// kErrorInvalidHandle, never with undefined behaviour. Closing a request handle from
// another thread, or from its own status callback, cancels what the request is doing:
// the call in progress fails with kErrorOperationCancelled.
//
// What is not the platform's: no resolve time-out; send and receive time-outs act as one
// limit, the connection making no progress for that long; automatic proxy detection
// always fails (kErrorAutodetectionFailed) and proxy scripts cannot run; the current
// user's proxy settings are the environment's (see WinHttpGetIEProxyConfigForCurrentUser);
// the session's default proxy configuration is no proxy.

#include <cstdint>
#include <functional>
#include <string>

namespace quor::winhttp {

// An open session, connection or request; kNullHandle is none.
enum class HInternet : uint64_t {};
inline constexpr HInternet kNullHandle{0};

// Error codes (GetLastError).
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorTimeout = 12002;
inline constexpr uint32_t kErrorInternalError = 12004;
inline constexpr uint32_t kErrorInvalidUrl = 12005;
inline constexpr uint32_t kErrorUnrecognizedScheme = 12006;
inline constexpr uint32_t kErrorNameNotResolved = 12007;
inline constexpr uint32_t kErrorInvalidOption = 12009;
inline constexpr uint32_t kErrorLoginFailure = 12015;
inline constexpr uint32_t kErrorOperationCancelled = 12017;
inline constexpr uint32_t kErrorIncorrectHandleType = 12018;
inline constexpr uint32_t kErrorIncorrectHandleState = 12019;
inline constexpr uint32_t kErrorCannotConnect = 12029;
inline constexpr uint32_t kErrorConnectionError = 12030;
inline constexpr uint32_t kErrorInvalidServerResponse = 12152;
inline constexpr uint32_t kErrorUnableToDownloadScript = 12167;
inline constexpr uint32_t kErrorSecureFailure = 12175;
inline constexpr uint32_t kErrorAutodetectionFailed = 12180;

// The error code of the last failed call on this thread.
uint32_t GetLastError();
// A text for an error code: the reason in words and the number, as in
// "The operation timed out (12002)".
std::string ErrorText(uint32_t code);

// Proxy access types.
inline constexpr uint32_t kAccessTypeDefaultProxy = 0;
inline constexpr uint32_t kAccessTypeNoProxy = 1;
inline constexpr uint32_t kAccessTypeNamedProxy = 3;

// Request flags of WinHttpOpenRequest.
inline constexpr uint32_t kFlagSecure = 0x00800000;
// Modifiers of WinHttpAddRequestHeaders.
inline constexpr uint32_t kAddReqFlagAdd = 0x20000000;

// Options of WinHttpSetOption and WinHttpQueryOption.
inline constexpr uint32_t kOptionSecurityFlags = 31;     // a uint32_t of kSecurityFlag... bits
inline constexpr uint32_t kOptionProxy = 38;             // a ProxyInfo
inline constexpr uint32_t kOptionServerCertContext = 78; // query: a const CertContext*
// Accept a server certificate whose issuer is unknown or untrusted. Every other check of
// the certificate (host name, validity dates, signatures) stays in force.
inline constexpr uint32_t kSecurityFlagIgnoreUnknownCa = 0x00000100;

// Info level of WinHttpQueryHeaders: the whole response head as text, status line and
// header lines each ended by CR LF, then an empty line.
inline constexpr uint32_t kQueryRawHeadersCrlf = 22;

// Status notifications. Sending-request: the connection is ready (TLS handshake done) and
// no byte of the request has gone out; info is null.
inline constexpr uint32_t kCallbackStatusSendingRequest = 0x00000010;
inline constexpr uint32_t kCallbackFlagSendingRequest = 0x00000010;

// Proxy settings of one request (kOptionProxy) or found for an address. The texts are
// lists of entries separated by ";" or blanks: a proxy entry is "[scheme=]host[:port]"
// (also written as an address, "http://host:port"), a bypass entry a host name, "*.suffix"
// or "*". Texts returned by this library are freed with GlobalFree.
struct ProxyInfo {
  uint32_t access_type = kAccessTypeDefaultProxy;
  char* proxy = nullptr;
  char* proxy_bypass = nullptr;
};

// Automatic proxy detection: flags.
inline constexpr uint32_t kAutoProxyAutoDetect = 1;
inline constexpr uint32_t kAutoProxyConfigUrl = 2;
// Automatic proxy detection: auto-detect flags.
inline constexpr uint32_t kAutoDetectTypeDhcp = 1;
inline constexpr uint32_t kAutoDetectTypeDnsA = 2;

struct AutoproxyOptions {
  uint32_t flags = 0;
  uint32_t auto_detect_flags = 0;
  const char* auto_config_url = nullptr;
  void* reserved = nullptr;
  uint32_t reserved_number = 0;
  bool auto_logon_if_challenged = false;
};

// The current user's proxy settings. Texts are null when not set; free them with GlobalFree.
struct CurrentUserIeProxyConfig {
  bool auto_detect = false;
  char* auto_config_url = nullptr;
  char* proxy = nullptr;
  char* proxy_bypass = nullptr;
};

// A server certificate: its DER encoding. Released with CertFreeCertificateContext.
struct CertContext {
  uint32_t encoding_type = 1;  // X.509 ASN.1
  const uint8_t* encoded = nullptr;
  uint32_t encoded_size = 0;
};

// A status callback: the request handle, the context value given to WinHttpSendRequest,
// the notification, and its data. Runs on the thread of the call that causes the
// notification; it may call this library, WinHttpCloseHandle of the request included.
using StatusCallback = std::function<void(HInternet handle, uintptr_t context, uint32_t status,
                                          void* info, uint32_t info_length)>;

// A session: `agent` is the User-Agent of its requests; `access_type` must be
// kAccessTypeDefaultProxy or kAccessTypeNoProxy (no named proxy, no bypass); `flags` 0
// (synchronous). Connections are kept for reuse by the requests of one session.
HInternet WinHttpOpen(const char* agent, uint32_t access_type, const char* proxy_name,
                      const char* proxy_bypass, uint32_t flags);
// A connection handle for `server` (a host name or address, without brackets) and `port`
// (0: the default port of the request's scheme). Makes no connection yet.
HInternet WinHttpConnect(HInternet session, const char* server, uint16_t port, uint32_t reserved);
// A request on a connection: `verb` ("GET", "POST", ...), `object_name` the request target
// (path and query, sent as given), `version` null (HTTP/1.1 is the only one), `referrer`
// and `accept_types` null, `flags` 0 or kFlagSecure for TLS.
HInternet WinHttpOpenRequest(HInternet connect, const char* verb, const char* object_name,
                             const char* version, const char* referrer,
                             const char* const* accept_types, uint32_t flags);
// Adds header lines "Name: value" (several separated by CR LF; `length` -1 when the text
// ends with a NUL). A line holding CR, LF or NUL other than as a separator, or without a
// colon, fails with kErrorInvalidParameter and adds nothing. An empty value is sent present
// and empty. `modifiers` must be kAddReqFlagAdd.
bool WinHttpAddRequestHeaders(HInternet request, const char* headers, int32_t length,
                              uint32_t modifiers);
// Time-outs in milliseconds; 0 or -1 means none. See the top of this file.
bool WinHttpSetTimeouts(HInternet request, int32_t resolve, int32_t connect, int32_t send,
                        int32_t receive);
// Sets kOptionSecurityFlags or kOptionProxy on a request before it is sent.
bool WinHttpSetOption(HInternet request, uint32_t option, const void* buffer, uint32_t length);
// kOptionServerCertContext: while the request is being sent or after, writes a
// const CertContext* into `buffer`; with a buffer that is null or smaller than a pointer,
// fails with kErrorInsufficientBuffer and sets `*length` to the size needed. A request
// without TLS has no certificate: kErrorIncorrectHandleType.
bool WinHttpQueryOption(HInternet request, uint32_t option, void* buffer, uint32_t* length);
// Installs `callback` on a request for the notifications in `notification_flags`. Fails only
// for a bad handle.
bool WinHttpSetStatusCallback(HInternet request, StatusCallback callback,
                              uint32_t notification_flags, uintptr_t reserved);
// The proxy for `url` by automatic detection or a proxy script (`options`).
bool WinHttpGetProxyForUrl(HInternet session, const char* url, const AutoproxyOptions* options,
                           ProxyInfo* info);
// The current user's proxy settings, taken from the environment: `https_proxy` and
// `http_proxy` (also upper case, but not HTTP_PROXY) name the proxies of their schemes,
// `no_proxy` (or NO_PROXY) the bypass list. With neither proxy set it fails with
// kErrorFileNotFound.
bool WinHttpGetIEProxyConfigForCurrentUser(CurrentUserIeProxyConfig* config);
// Sends the request with `optional` (the body, `optional_length` bytes, equal to
// `total_length`). Returns once the request has gone out; a failed connection, TLS
// handshake or certificate check fails here. The status callback runs during this call.
bool WinHttpSendRequest(HInternet request, const char* headers, uint32_t headers_length,
                        const void* optional, uint32_t optional_length, uint32_t total_length,
                        uintptr_t context);
// Waits for the head of the final response (interim replies are skipped).
bool WinHttpReceiveResponse(HInternet request, void* reserved);
// kQueryRawHeadersCrlf into `buffer` as a NUL-terminated text; `*length` is the buffer's
// size in bytes and, on success, the text's length. A null or short buffer fails with
// kErrorInsufficientBuffer and sets `*length` to the size needed, NUL included.
bool WinHttpQueryHeaders(HInternet request, uint32_t info_level, const char* name, void* buffer,
                         uint32_t* length, uint32_t* index);
// Waits until body bytes are ready and sets `*available` to their number; 0 at the end.
bool WinHttpQueryDataAvailable(HInternet request, uint32_t* available);
// Reads up to `to_read` body bytes, waiting for some when none are ready; `*read` is 0 at
// the end.
bool WinHttpReadData(HInternet request, void* buffer, uint32_t to_read, uint32_t* read);
// Closes a handle. A connection or session stays usable by the requests already opened on it.
bool WinHttpCloseHandle(HInternet handle);
// Frees a text returned by this library; null is allowed.
void GlobalFree(void* text);
// Frees a certificate context returned by WinHttpQueryOption; null is allowed.
void CertFreeCertificateContext(const CertContext* context);

}  // namespace quor::winhttp
