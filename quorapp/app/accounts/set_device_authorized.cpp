// SetDeviceAuthorized: authorizes or deauthorizes one of the account's devices on the
// server; device states are read back from the server's device list.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/local_write.h"
#include "quorapp/app/requests.h"
#include "quorapp/quorapphttp/reply_error.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorlib/events/container/container.h"

namespace quor::quorapp {

namespace {

// Sends a device id and a flag as a container in one POST and turns the reply's status into the
// caller's result. SetDeviceAuthorized serves both directions, with `authorized` choosing between
// them. No local row changes on success.
class setDeviceAuthorizedRequest final : public RemoteRequestOf<void> {
 public:
  setDeviceAuthorizedRequest(ReplyChan<void> reply, Bytes device, bool on)
      : RemoteRequestOf(std::move(reply)), deviceID(std::move(device)), authorized(on) {}
  std::string Name() const override { return "SetDeviceAuthorized"; }
  bool LocalRead(const dispatch::DispatcherInternal&) override { return true; }

  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    container::Container body;
    body.SetBytes("DeviceHashID", deviceID);
    // The flag travels as a single byte, 1 for true and 0 for false, because it is stored as a
    // bytes field.
    body.SetBytes("Authorized", Bytes(1, authorized ? '\1' : '\0'));
    transport::HTTPTaskArgs args;
    args.API = "set-device-authorized";
    args.Method = "POST";
    // Points at the local `body`, which must live until NewForegroundTask returns.
    args.Container = &body;
    args.Backend = internal.Backend.get();
    return internal.Transporter->NewForegroundTask(args);
  }

  // Names any status but 200 and 400 by its code and text.
  void LocalWrite(const dispatch::DispatcherInternal&, apptypes::HTTPResponse reply) override {
    // Done ahead of the branches so that each way out leaves the body closed.
    CloseBody(reply);
    if (reply.StatusCode == 200) return Reply({});
    if (reply.StatusCode == 400) return Reply(Fail(quorapphttp::ProcessError(reply)));
    // A 403 with the status text "Forbidden" gives "unknown HTTP response (403) Forbidden".
    Reply(Failf("unknown HTTP response (%d) %s", reply.StatusCode, reply.Status.c_str()));
  }

 private:
  Bytes deviceID;
  bool authorized;
};

}  // namespace

Result<void> quorAppImpl::SetDeviceAuthorized(const Bytes& device_id, bool authorized) {
  return SubmitRemote<setDeviceAuthorizedRequest>(*this, "SetDeviceAuthorized", [&](auto reply) {
    return new setDeviceAuthorizedRequest(std::move(reply), device_id, authorized);
  });
}

}  // namespace quor::quorapp
