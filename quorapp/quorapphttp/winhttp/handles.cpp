#include "quorapp/quorapphttp/winhttp/internal.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/secret.h"
#include "quorlib/util/spin_lock.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace quor::winhttp {
namespace internal {
namespace {

thread_local uint32_t last_error = 0;

// The open handles. `mu` guards `objects` and `next`; no call holds it while it works on
// an object, so a status callback may use the library. Every call of the library takes it
// at least once, for a look-up of a few instructions: a spin lock.
//
// The objects are kept by handle in a vector: handles are numbered in the order they are
// opened, so a new one goes at the end and the vector stays sorted. Few are open at a
// time, so look-ups are a short binary search and opening or closing a handle allocates
// nothing once the vector has grown.
struct Table {
  using Entry = std::pair<uint64_t, std::shared_ptr<Object>>;
  util::SpinLock mu;
  std::vector<Entry> objects;
  uint64_t next = 1;

  std::vector<Entry>::iterator Position(uint64_t id) {
    auto it = std::lower_bound(objects.begin(), objects.end(), id,
                               [](const Entry& e, uint64_t key) { return e.first < key; });
    return it != objects.end() && it->first == id ? it : objects.end();
  }
};

Table& Handles() {
  static Table* table = new Table;  // lives for the process: handles may be closed at exit
  return *table;
}

}  // namespace

void SetLastError(uint32_t code) { last_error = code; }

uint32_t FromCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return 0;
    case CURLE_OPERATION_TIMEDOUT:
      return kErrorTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kErrorNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return kErrorCannotConnect;
    case CURLE_URL_MALFORMAT:
      return kErrorInvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kErrorUnrecognizedScheme;
    case CURLE_ABORTED_BY_CALLBACK:
      return kErrorOperationCancelled;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return kErrorSecureFailure;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return kErrorConnectionError;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_BAD_CONTENT_ENCODING:
      return kErrorInvalidServerResponse;
    default:
      return kErrorInternalError;
  }
}

HInternet Register(std::shared_ptr<Object> object) {
  Table& t = Handles();
  std::lock_guard lock(t.mu);
  const uint64_t id = t.next++;
  t.objects.emplace_back(id, std::move(object));
  return HInternet{id};
}

std::shared_ptr<Object> Find(HInternet handle, Object::Kind kind) {
  uint32_t error = kErrorInvalidHandle;
  {
    Table& t = Handles();
    std::lock_guard lock(t.mu);
    const auto it = t.Position(static_cast<uint64_t>(handle));
    if (it != t.objects.end()) {
      // The kind never changes: checked before the reference is taken, which a handle of
      // the wrong kind then never costs.
      if (it->second->kind == kind) return it->second;
      error = kErrorIncorrectHandleType;
    }
  }
  SetLastError(error);
  return nullptr;
}

char* GlobalText(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

Request::~Request() {
  // Header values may carry a session token.
  for (auto& [name, value] : headers) util::Zero(value);
}

void Request::OnClose() {
  closed.store(true, std::memory_order_release);
  transfer->Cancel();
}

}  // namespace internal

uint32_t GetLastError() { return internal::last_error; }

std::string ErrorText(uint32_t code) {
  const char* what = "unknown error";
  switch (code) {
    case kErrorFileNotFound:
      what = "no such setting";
      break;
    case kErrorInvalidHandle:
      what = "invalid handle";
      break;
    case kErrorInvalidParameter:
      what = "invalid parameter";
      break;
    case kErrorInsufficientBuffer:
      what = "buffer too small";
      break;
    case kErrorTimeout:
      what = "the operation timed out";
      break;
    case kErrorInternalError:
      what = "internal error";
      break;
    case kErrorInvalidUrl:
      what = "invalid URL";
      break;
    case kErrorUnrecognizedScheme:
      what = "unrecognized URL scheme";
      break;
    case kErrorNameNotResolved:
      what = "the server name could not be resolved";
      break;
    case kErrorInvalidOption:
      what = "invalid option";
      break;
    case kErrorLoginFailure:
      what = "login failed";
      break;
    case kErrorOperationCancelled:
      what = "the operation was cancelled";
      break;
    case kErrorIncorrectHandleType:
      what = "wrong kind of handle for the operation";
      break;
    case kErrorIncorrectHandleState:
      what = "the handle is not in a state for the operation";
      break;
    case kErrorCannotConnect:
      what = "cannot connect to the server";
      break;
    case kErrorConnectionError:
      what = "the connection was broken";
      break;
    case kErrorInvalidServerResponse:
      what = "invalid server response";
      break;
    case kErrorUnableToDownloadScript:
      what = "the proxy script could not be loaded";
      break;
    case kErrorSecureFailure:
      what = "TLS failure: the server certificate was refused or the handshake failed";
      break;
    case kErrorAutodetectionFailed:
      what = "automatic proxy detection failed";
      break;
  }
  char number[16];
  const auto end = std::to_chars(number, number + sizeof number, code).ptr;
  std::string text(what);
  text += " (";
  text.append(number, end);
  text += ')';
  return text;
}

bool WinHttpCloseHandle(HInternet handle) {
  std::shared_ptr<internal::Object> object;
  {
    internal::Table& t = internal::Handles();
    std::lock_guard lock(t.mu);
    auto it = t.Position(static_cast<uint64_t>(handle));
    if (it == t.objects.end()) return internal::Failed(kErrorInvalidHandle);
    object = std::move(it->second);
    t.objects.erase(it);
  }
  object->OnClose();
  return true;
}

void GlobalFree(void* text) { std::free(text); }

}  // namespace quor::winhttp
