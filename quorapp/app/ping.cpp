// Ping: a remote request that asks the server whether it answers.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/local_write.h"
#include "quorapp/app/requests.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/reply_error.h"

namespace quor::quorapp {

namespace {

// Sends a GET without headers or body and makes the result from the status code alone; the local
// store is neither read nor written, so LocalRead has nothing to do but let the request go on.
class pingRequest final : public RemoteRequestOf<void> {
 public:
  using RemoteRequestOf::RemoteRequestOf;
  std::string Name() const override { return "Ping"; }
  bool LocalRead(const dispatch::DispatcherInternal&) override { return true; }
  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    return internal.Transporter->ForegroundTask({}, "GET",
                                                quorapphttp::ComputeActionHTTPAddress("ping"),
                                                std::nullopt);
  }
  // Ping names any status but 200 and 400 as an unknown response.
  void LocalWrite(const dispatch::DispatcherInternal&, apptypes::HTTPResponse reply) override {
    // This stands ahead of the branches so that it covers all three ways out.
    CloseBody(reply);
    if (reply.StatusCode == 200) return Reply({});
    if (reply.StatusCode == 400) return Reply(Fail(quorapphttp::ProcessError(reply)));
    // Another success code such as 204 ends here as well, because 200 is the one status taken as
    // an answer.
    Reply(Fail("unknown HTTP response " + reply.String()));
  }
};

}  // namespace

Result<void> quorAppImpl::Ping() {
  return SubmitRemote<pingRequest>(*this, "Ping",
                                   [](auto reply) { return new pingRequest(std::move(reply)); });
}

}  // namespace quor::quorapp
