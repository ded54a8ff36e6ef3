// SetDeviceNotifyToken: the own device's notification token, kept by the server.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/local_write.h"
#include "quorapp/app/requests.h"
#include "quorapp/quorapphttp/address.h"
#include "quorlib/quorlog/log.h"

namespace quor::quorapp {

namespace {

// Posts the token to the server and reports the outcome to the caller, keeping no local copy.
// SetDeviceNotifyToken copies the token into the request, which sends it as it stands.
class setDeviceNotifyTokenRequest final : public RemoteRequestOf<void> {
 public:
  setDeviceNotifyTokenRequest(ReplyChan<void> reply, std::string token)
      : RemoteRequestOf(std::move(reply)), notifyToken(std::move(token)) {}
  std::string Name() const override { return "SetDeviceNotifyToken"; }
  bool LocalRead(const dispatch::DispatcherInternal&) override { return true; }
  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    // The token is the request's body and not an address parameter, hence the empty parameter
    // list. An empty token still gives a body, one of zero bytes.
    return internal.Transporter->ForegroundTask(
        {}, "POST", quorapphttp::ComputeAccountActionHTTPAddress("set-device-notify-token", {}),
        Bytes(notifyToken));
  }
  void LocalWrite(const dispatch::DispatcherInternal&, apptypes::HTTPResponse reply) override {
    Reply(LocalWriteReply<void>(reply, []() -> Result<void> {
      // Logs the success without the token itself.
      quorlog::Logf("SetDeviceNotifyToken successful");
      return Ok();
    }));
  }

 private:
  std::string notifyToken;
};

}  // namespace

Result<void> quorAppImpl::SetDeviceNotifyToken(const std::string& notify_token) {
  return SubmitRemote<setDeviceNotifyTokenRequest>(*this, "SetDeviceNotifyToken", [&](auto reply) {
    return new setDeviceNotifyTokenRequest(std::move(reply), notify_token);
  });
}

}  // namespace quor::quorapp
