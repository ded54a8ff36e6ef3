#include "quorapp/quorapphttp/client.h"

#include "quorapp/quorapphttp/native_client.h"
#include "quorapp/quorapphttp/portable_client.h"
#include "quorlib/config/config.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/strconv.h"

#include <mutex>

namespace quor::quorapphttp {
namespace {

void WarnWithoutTlsOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    quorlog::Log(
        "warning: NewHTTPClient: QuorUseTLS is \"false\": requests to the server go out without TLS");
  });
}

}  // namespace

Result<apptypes::HTTPResponse> NativeClient::Get(std::string_view url) {
  QUOR_TRY_ASSIGN(Request req, NewRequest("GET", url, nullptr));
  return Do(std::move(req));
}

Result<apptypes::HTTPResponse> NativeClient::Head(std::string_view url) {
  QUOR_TRY_ASSIGN(Request req, NewRequest("HEAD", url, nullptr));
  return Do(std::move(req));
}

Result<apptypes::HTTPResponse> NativeClient::Post(std::string_view url,
                                                  std::string_view content_type,
                                                  std::unique_ptr<util::Reader> body) {
  QUOR_TRY_ASSIGN(Request req, NewRequest("POST", url, std::move(body)));
  req.SetHeader("Content-Type", std::string(content_type));
  return Do(std::move(req));
}

namespace {

// The configuration that every client reads. NewHTTPClient runs for every request, so each
// thread keeps what it read while the registry is unchanged (config::Generation) instead
// of looking the keys up again.
struct ClientConfig {
  bool valid = false;
  uint64_t generation = 0;
  std::string use_tls;                // QuorUseTLS
  bool portable = false;              // QuorUsePortableHttp is "true"
  Result<int64_t> default_timeout{};  // QuorRPCTimeoutSecs or "70", parsed
};

const ClientConfig& CurrentClientConfig() {
  thread_local ClientConfig c;
  // Read before the values, so that a change made while they are read is seen next time.
  const uint64_t generation = config::Generation();
  if (!c.valid || c.generation != generation) {
    c.valid = false;
    c.use_tls = config::MustGet("QuorUseTLS");
    c.portable = config::Get("QuorUsePortableHttp") == "true";
    c.default_timeout = util::Atoi(config::Get("QuorRPCTimeoutSecs").value_or("70"));
    c.generation = generation;
    c.valid = true;
  }
  return c;
}

}  // namespace

Result<int64_t> ClientTimeoutSeconds(std::string_view timeout) {
  if (timeout.empty()) return CurrentClientConfig().default_timeout;
  return util::Atoi(std::string(timeout));
}

Result<std::unique_ptr<NativeClient>> NewHTTPClient(std::string_view timeout) {
  const ClientConfig& settings = CurrentClientConfig();
  const std::string& use_tls = settings.use_tls;
  // A misspelt value must not send session tokens and device proofs in the clear.
  if (use_tls != "true" && use_tls != "false") {
    return Fail("QuorUseTLS must be \"true\" or \"false\", got " + QuoteText(use_tls));
  }
  if (use_tls == "false") WarnWithoutTlsOnce();
  if (settings.portable) {
    QUOR_TRY_ASSIGN(auto portable, NewPortableClient(timeout));
    return std::unique_ptr<NativeClient>(std::move(portable));
  }
  QUOR_TRY_ASSIGN(std::shared_ptr<NativeSession> session, SharedNativeSession());
  QUOR_TRY_ASSIGN(int64_t seconds, ClientTimeoutSeconds(timeout));
  // As NewNativeClient makes it, with QuorUseTLS as read above.
  return std::unique_ptr<NativeClient>(
      std::make_unique<NativeClientImpl>(seconds, std::move(session), use_tls == "true"));
}

}  // namespace quor::quorapphttp
