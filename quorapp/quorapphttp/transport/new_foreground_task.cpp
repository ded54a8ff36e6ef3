// NewForegroundTask: one server action described by HTTPTaskArgs, sent as one foreground
// request with a container body.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorapp/quorapphttp/transport/transporter.h"
#include "quorlib/events/container/container.h"
#include "quorlib/util/httputil.h"
#include "quorlib/util/idtext.h"

namespace quor::transport {

TaskResult Transporter::NewForegroundTask(const HTTPTaskArgs& args) {
  container::Container fresh;
  // A caller's container is filled in place, so after the call it shows what was sent; it may be
  // partly filled after an error.
  container::Container& c = args.Container != nullptr ? *args.Container : fresh;

  quorapphttp::QueryParams query;
  for (const auto& [name, value] : args.ExtraParams) query[name] = {value};

  // Replaces any events a prepared container already held; its other fields stay.
  c.EventBucket = args.EventBucket;
  if (args.Event != nullptr) c.EventBucket.push_back(*args.Event);

  // Comes after the single Event was appended, so that its hints are gathered too.
  if (!args.Action && !c.EventBucket.empty()) {
    if (args.Backend == nullptr) return Fail("NewForegroundTask: no store for the server hints");
    QUOR_TRY(args.Backend->GatherBucketHints(c.EventBucket, c.ServerHints));
  }
  for (const auto& [name, value] : args.JSON) QUOR_TRY(c.SetJSON(name, value));
  for (const quorhints::GetHasherGetServerHinter* h : args.ExtraHints) {
    if (h != nullptr) c.ServerHints.AddHasherGetServerHinter(*h);
  }

  // Hints alone are not sent.
  std::optional<Bytes> body;
  // Judged only after all filling. A container with two hints and nothing else still counts as
  // empty, and the request goes out without a body.
  if (!c.Empty()) {
    container::BytesWriter w;
    QUOR_TRY(c.Marshal(w));
    body = w.Take();
  }

  std::vector<apptypes::HTTPHeader> headers;
  // The hash id decides: a server hint without one sends no header.
  if (!args.OrgHashID.empty()) {
    headers.push_back({"Org-Identifier", util::Base64Std(util::JoinHashIDWithHint(
                                             args.OrgHashID, args.OrgServerHint))});
  }
  if (!args.ChannelHashID.empty()) {
    headers.push_back({"Channel-Identifier", util::Base64Std(util::JoinHashIDWithHint(
                                                 args.ChannelHashID, args.ChannelServerHint))});
  }
  // Appended after the identifiers, without replacing an entry of the same name.
  for (const auto& [key, value] : args.ExtraHeaders) headers.push_back({key, value});

  std::string address = args.Action
                            ? quorapphttp::ComputeActionHTTPAddressWithParams(args.API, query)
                            : quorapphttp::ComputeAccountActionHTTPAddress(args.API, query);
  // Reached only when every building step succeeded, so a failed one sends nothing.
  return ForegroundTask(std::move(headers), args.Method, std::move(address), std::move(body));
}

}  // namespace quor::transport
