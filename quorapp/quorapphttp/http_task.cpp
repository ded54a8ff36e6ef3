#include "quorapp/quorapphttp/http_task.h"

#include "quorapp/quorapperr/quorapperr.h"
#include "quorapp/quorapphttp/client.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"

#include <memory>

namespace quor::quorapphttp {

namespace {

// The address as log lines write it: without its query, whose values may be secrets (an
// organisation's directory management key, the token of a live secure exchange, a
// device proof). An address without a query is used as it is; `cut` holds a shorter one.
const char* LoggedURI(const std::string& uri, std::string& cut) {
  const size_t query = uri.find('?');
  if (query == std::string::npos) return uri.c_str();
  cut.assign(uri, 0, query);
  return cut.c_str();
}

}  // namespace

Result<apptypes::HTTPResponse> HTTPTask::Execute(std::stop_token halt,
                                                 std::stop_token pause) const {
  std::string cut_uri;
  const char* const logged_uri = LoggedURI(URI, cut_uri);
  quorlog::Logf("debug: ExecuteHTTPTask: %s", logged_uri);
  QUOR_TRY_ASSIGN_WRAP(std::unique_ptr<NativeClient> client, "NewHTTPClient", NewHTTPClient(""));
  // Every run reads the body from its first byte.
  std::unique_ptr<util::Reader> body;
  if (RequestBody) body = std::make_unique<util::BytesReader>(*RequestBody);
  QUOR_TRY_ASSIGN_WRAP(Request request, "http.NewRequest",
                       NewRequest(HTTPMethod, URI, std::move(body)));
  if (GetSessionToken) {
    std::optional<util::SecretBytes> token = GetSessionToken();
    if (!token) {
      quorlog::Log("warning: ExecuteHTTPTask: no session");
      return Fail(quorapperr::NoSession);
    }
    request.SetHeader("Session-Token", util::Base64Std(token->view()));
  }
  for (const apptypes::HTTPHeader& header : Headers) request.SetHeader(header.Key, header.Value);
  request.Cancel = std::move(pause);

  QUOR_TRY_ASSIGN(apptypes::HTTPResponse response, client->Do(std::move(request)));
  quorlog::Logf("debug: ExecuteHTTPTask: %d %s %s", response.StatusCode, response.Status.c_str(),
                logged_uri);
  return response;
}

std::string HTTPTask::String() const {
  return Sprintf("HTTPTask: %s; %s", HTTPMethod.c_str(), URI.c_str());
}

}  // namespace quor::quorapphttp
