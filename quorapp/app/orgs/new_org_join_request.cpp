// NewOrgJoinRequest: asks an organisation's administrators to admit the local account.
// Nothing is stored, also on success.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/local_write.h"
#include "quorapp/app/requests.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorlib/events/org_join_request.h"
#include "quorlib/quorlog/log.h"

namespace quor::quorapp {

namespace {

// Sends one join request event for an organisation and reports only whether that worked. LocalRead
// builds the event from the local key ring, TransportRequest posts it in the foreground, and
// LocalWrite turns the server's response into the caller's reply. The event is kept in the request
// between these steps, so TransportRequest may run only after LocalRead has returned true.
class newOrgJoinRequest final : public RemoteRequestOf<void> {
 public:
  newOrgJoinRequest(ReplyChan<void> reply, Bytes org)
      : RemoteRequestOf(std::move(reply)), orgHashID(std::move(org)) {}
  std::string Name() const override { return "NewOrgJoinRequest"; }

  bool LocalRead(const dispatch::DispatcherInternal& internal) override {
    quorlog::Logf("handleNewOrgJoinRequest starts");
    auto ring = internal.Backend->MyKeyRingRow();
    if (!ring) {
      // Each failure path replies itself before returning false; on true the reply is still owed
      // and comes from LocalWrite.
      Reply(Fail(ring.error().Wrap("MyKeyRingRow")));
      return false;
    }
    events::Event event(std::make_shared<events::EventPartOrgJoinRequest>());
    event.Header.ParentHash = orgHashID;
    event.Header.AuthorHash = (*ring)->Id;
    if (auto done = event.Finalize(internal.Backend.get()); !done) {
      Reply(Fail(done.error()));
      return false;
    }
    // The member is filled only after Finalize has succeeded, so it stays empty on each failure
    // path.
    orgJoinRequestEvent = std::move(event);
    return true;
  }

  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    transport::HTTPTaskArgs args;
    args.API = "new-org-join-request";
    args.Method = "POST";
    // This is a pointer into the request's own member, so the request must outlive the transport's
    // use of it.
    args.Event = &*orgJoinRequestEvent;
    args.Backend = internal.Backend.get();
    return internal.Transporter->NewForegroundTask(args);
  }

  void LocalWrite(const dispatch::DispatcherInternal&, apptypes::HTTPResponse reply) override {
    Reply(LocalWriteReply<void>(reply, []() -> Result<void> { return Ok(); }));
  }

 private:
  Bytes orgHashID;
  std::optional<events::Event> orgJoinRequestEvent;
};

}  // namespace

Result<void> quorAppImpl::NewOrgJoinRequest(const Bytes& org_id) {
  return SubmitRemote<newOrgJoinRequest>(*this, "NewOrgJoinRequest", [&](auto reply) {
    return new newOrgJoinRequest(std::move(reply), org_id);
  });
}

}  // namespace quor::quorapp
