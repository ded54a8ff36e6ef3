// ChangePassword: the account's level-2 secret wrapped afresh under the key of the current
// user name and the new password, sent to the server in a new account event. No old
// password is asked: the server takes the change on the device's authenticated session.

#include "quorapp/account_rewrap.h"
#include "quorapp/app_impl.h"
#include "quorapp/local_write.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorapp/requests.h"
#include "quorlib/quorlog/log.h"

#include <optional>

namespace quor::quorapp {

namespace {

class changePasswordRequest final : public RemoteRequestOf<void> {
 public:
  changePasswordRequest(ReplyChan<void> reply, std::string name, util::SecretBytes password)
      : RemoteRequestOf(std::move(reply)),
        username(std::move(name)),
        newPassword(std::move(password)) {}
  std::string Name() const override { return "ChangePassword"; }

  bool LocalRead(const dispatch::DispatcherInternal& internal) override {
    Result<events::Event> built = RewrappedAccountEvent(*internal.Backend, username, newPassword);
    if (!built) {
      Reply(Fail(built.error()));
      return false;
    }
    event = std::move(*built);
    return true;
  }

  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    transport::HTTPTaskArgs args;
    args.API = "update-top-level-secrets";
    args.Method = "POST";
    args.Event = &*event;
    args.Backend = internal.Backend.get();
    return internal.Transporter->NewForegroundTask(args);
  }

  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    Reply(LocalWriteReply<void>(reply, [&]() -> Result<void> {
      QUOR_TRY(FinishRewrap(*internal.Backend, username, newPassword, *event));
      quorlog::Logf("ChangePassword successful");
      return Ok();
    }));
  }

 private:
  std::string username;
  util::SecretBytes newPassword;
  std::optional<events::Event> event;  // set by LocalRead
};

}  // namespace

Result<void> quorAppImpl::ChangePassword(const util::SecretBytes& new_password) {
  const std::string username = Identifier().Username;
  return SubmitRemote<changePasswordRequest>(*this, "ChangePassword", [&](auto reply) {
    return new changePasswordRequest(std::move(reply), username, new_password.Clone());
  });
}

}  // namespace quor::quorapp
