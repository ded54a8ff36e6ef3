#include "quorapp/quorapphttp/http_task.h"

#include "quorapp/quorapperr/quorapperr.h"
#include "quorapp/quorapphttp/client.h"
#include "quorlib/chan/any_of.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/quorlog/log_parts.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"

#include <charconv>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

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
  quorlog::LogParts({"debug: ExecuteHTTPTask: ", logged_uri});
  QUOR_TRY_ASSIGN_WRAP(std::unique_ptr<NativeClient> client, "NewHTTPClient", NewHTTPClient(""));
  // Every run reads the body from its first byte.
  std::unique_ptr<util::Reader> body;
  if (RequestBody) body = std::make_unique<util::BytesReader>(*RequestBody);
  // Used where it was made (no move into a variable of its own); Do takes it over.
  QUOR_TRY_ASSIGN_WRAP(Request&& request, "http.NewRequest",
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
  // A client that ignores the pause lets the request finish: the reply to a change the
  // server has made is not lost to a pause. Both signals, where both apply, are combined
  // for as long as Do runs (no task sets both).
  std::optional<AnyOf> both;
  if (!client->ObservesPause() || !pause.stop_possible()) {
    request.Cancel = Cancel;
  } else if (!Cancel.stop_possible()) {
    request.Cancel = std::move(pause);
  } else {
    request.Cancel = both.emplace(std::initializer_list<std::stop_token>{Cancel, pause}).Token();
  }

  // Returned as Do made it, without moving the reply out and back in.
  Result<apptypes::HTTPResponse> response = client->Do(std::move(request));
  if (!response) return response;
  // "debug: ExecuteHTTPTask: %d %s %s" (status code, status, address), from its pieces.
  char code[16];
  const char* const code_end = std::to_chars(code, code + sizeof code, response->StatusCode).ptr;
  quorlog::LogParts({"debug: ExecuteHTTPTask: ",
                     std::string_view(code, static_cast<size_t>(code_end - code)), " ",
                     response->Status.c_str(), " ", logged_uri});
  return response;
}

std::string HTTPTask::String() const {
  return Sprintf("HTTPTask: %s; %s", HTTPMethod.c_str(), URI.c_str());
}

}  // namespace quor::quorapphttp
