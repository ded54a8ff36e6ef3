#include "quorapp/quorapphttp/direct.h"

#include "quorapp/quorapperr/quorapperr.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/client.h"
#include "quorapp/types/http_header.h"
#include "quorlib/kdf/primitives.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/httputil.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"

#include <memory>

namespace quor::quorapphttp {
namespace {

// An error made from `cause` with the text `format` (one "%s", the cause's text).
Error WithCause(const Error& cause, const char* format) {
  return cause.WithText(Sprintf(format, cause.c_str()));
}

// Closes a reply body on every way out.
class BodyCloser {
 public:
  explicit BodyCloser(apptypes::HTTPResponse& reply) : reply_(reply) {}
  ~BodyCloser() {
    if (reply_.Body) (void)reply_.Body->Close();
  }
  BodyCloser(const BodyCloser&) = delete;
  BodyCloser& operator=(const BodyCloser&) = delete;

 private:
  apptypes::HTTPResponse& reply_;
};

// A fresh client with the default time-out.
Result<std::unique_ptr<NativeClient>> Client() {
  auto client = NewHTTPClient("");
  if (!client) return Fail(WithCause(client.error(), "Error creating http client: %s"));
  return std::move(*client);
}

// A GET of `address` with the session token and the `more` headers.
Result<Request> AuthenticatedRequest(const std::string& address, BytesView session_token,
                                     const std::vector<apptypes::HTTPHeader>& more) {
  auto request = NewRequest("GET", address, nullptr);
  if (!request) return Fail(WithCause(request.error(), "Error creating the request: %s"));
  request->SetHeader("Session-Token", util::Base64Std(session_token));
  for (const apptypes::HTTPHeader& h : more) request->SetHeader(h.Key, h.Value);
  return std::move(*request);
}

// The outcome of one exchange. A URL error is logged ("debug: <label>: network error: %s",
// without the label when it is empty) and gives NetworkError; another client error is
// `client_error` around its cause; a status other than 200 gives "Invalid HTTP status:
// (%d) %s", the body closed.
Result<apptypes::HTTPResponse> Outcome(std::string_view label,
                                       Result<apptypes::HTTPResponse> reply,
                                       const char* client_error) {
  if (!reply) {
    if (reply.error().Is(URLError())) {
      if (label.empty()) {
        quorlog::Logf("debug: network error: %s", reply.error().c_str());
      } else {
        quorlog::Logf("debug: %s: network error: %s", std::string(label).c_str(),
                      reply.error().c_str());
      }
      return Fail(quorapperr::NetworkError);
    }
    return Fail(WithCause(reply.error(), client_error));
  }
  if (reply->StatusCode != 200) {
    BodyCloser closer(*reply);
    return Failf("Invalid HTTP status: (%d) %s", reply->StatusCode, reply->Status.c_str());
  }
  return reply;
}

constexpr const char* kSendFailed = "Error sending the request: %s";

// Reads the whole body; the body is closed on the way out.
Result<Bytes> ReadBody(apptypes::HTTPResponse& reply) {
  BodyCloser closer(reply);
  Bytes out;
  if (reply.Body) QUOR_TRY(util::ReadAll(*reply.Body, out));
  return out;
}

// authenticatedHttpGet: a GET of `address` with the session and the organisation's
// identifier; the whole body of a 200 reply (a read failure unchanged).
Result<Bytes> authenticatedHttpGet(BytesView session_token, const std::string& address,
                                   BytesView org_hash_id, BytesView org_server_hint) {
  QUOR_TRY_ASSIGN(auto client, Client());
  QUOR_TRY_ASSIGN(
      Request request,
      AuthenticatedRequest(
          address, session_token,
          {{"Org-Identifier",
            util::Base64Std(util::JoinHashIDWithHint(org_hash_id, org_server_hint))}}));
  QUOR_TRY_ASSIGN(apptypes::HTTPResponse reply,
                  Outcome("", client->Do(std::move(request)), kSendFailed));
  return ReadBody(reply);
}

}  // namespace

Result<std::vector<types::DeviceListPubData>> GetDevices(BytesView session_token) {
  constexpr const char* kLabel = "quorapphttp.GetDevices";
  const std::string address = computeAPIBaseHTTPAddress("devices");
  quorlog::Logf("debug: %s: start GET: %s", kLabel, address.c_str());
  QUOR_TRY_ASSIGN(auto client, Client());
  QUOR_TRY_ASSIGN(Request request, AuthenticatedRequest(address, session_token, {}));
  QUOR_TRY_ASSIGN(apptypes::HTTPResponse reply,
                  Outcome(kLabel, client->Do(std::move(request)), kSendFailed));
  auto body = ReadBody(reply);
  if (!body) return Fail(WithCause(body.error(), "Error reading response: %s"));
  auto devices = types::UnmarshalDeviceList(*body);
  if (!devices) return Fail(WithCause(devices.error(), "Error unmarshaling response: %s"));
  quorlog::Logf("debug: %s: completed GET: %s", kLabel, address.c_str());
  return devices;
}

Result<std::string> GetOrganizationConsoleURL(BytesView session_token, BytesView org_hash_id,
                                              BytesView org_server_hint) {
  auto body =
      authenticatedHttpGet(session_token, computeConsoleHTTPAddress(), org_hash_id, org_server_hint);
  if (!body) return Fail(body.error().Wrap("GetOrganizationConsoleURL"));
  return std::move(*body);
}

Result<void> PostRendezvous(std::string_view slot, std::string_view payload) {
  constexpr const char* kLabel = "quorapphttp.PostRendezvous";
  const std::string address = computeRendezvousHTTPAddress(slot);
  quorlog::Logf("debug: %s: start POST: %s", kLabel, address.c_str());
  const std::string form = "data=" + FormEncode(payload);
  QUOR_TRY_ASSIGN(auto client, Client());
  QUOR_TRY_ASSIGN(apptypes::HTTPResponse reply,
                  Outcome(kLabel,
                          client->Post(address, "application/x-www-form-urlencoded",
                                       std::make_unique<util::BytesReader>(form)),
                          "Error posting rendezvous data: %s"));
  BodyCloser closer(reply);  // the body is not read
  return Ok();
}

Result<std::string> GetRendezvous(std::string_view slot) {
  constexpr const char* kLabel = "quorapphttp.GetRendezvous";
  const std::string address = computeRendezvousHTTPAddress(slot);
  quorlog::Logf("debug: %s: start GET: %s", kLabel, address.c_str());
  QUOR_TRY_ASSIGN(auto client, Client());
  QUOR_TRY_ASSIGN(apptypes::HTTPResponse reply, Outcome(kLabel, client->Get(address), kSendFailed));
  auto body = ReadBody(reply);
  if (!body) return Fail(WithCause(body.error(), "Error reading rendezvous response: %s"));
  return std::move(*body);
}

Result<keypair::SharedKeyArray> DeriveSharedKey(const keypair::KeyPair& own,
                                                BytesView peer_public_key, std::string_view salt) {
  QUOR_TRY_ASSIGN(keypair::SharedKeyArray box, own.ComputeSharedKey(peer_public_key));
  QUOR_TRY_ASSIGN(util::SecretBytes key,
                  kdf::HkdfSha256(box.Key(), salt, {}, keypair::SharedKeyArray::kSize));
  return keypair::SharedKeyArray::FromBytes(std::move(key));
}

}  // namespace quor::quorapphttp
