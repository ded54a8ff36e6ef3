// ChangePassword: the account's level-2 secret wrapped afresh under the key of the current
// user name and the new password, sent to the server in a new account event. No old
// password is asked: the server takes the change on the device's authenticated session.

#include "quorapp/app/accounts/account_rewrap.h"
#include "quorapp/app/app_impl.h"
#include "quorapp/app/event_request.h"
#include "quorlib/quorlog/log.h"


namespace quor::quorapp {

namespace {

class changePasswordRequest final : public oneEventRequest {
 public:
  changePasswordRequest(ReplyChan<void> reply, std::string name, util::SecretBytes password)
      : oneEventRequest(std::move(reply), "update-top-level-secrets"),
        username(std::move(name)),
        newPassword(std::move(password)) {}
  std::string Name() const override { return "ChangePassword"; }

 private:
  Result<events::Event> Build(const dispatch::DispatcherInternal& internal) override {
    return RewrappedAccountEvent(*internal.Backend, username, newPassword);
  }
  Result<void> Store(const dispatch::DispatcherInternal& internal,
                     apptypes::HTTPResponse&) override {
    QUOR_TRY(FinishRewrap(*internal.Backend, username, newPassword, *event));
    quorlog::Logf("ChangePassword successful");
    return Ok();
  }

  std::string username;
  util::SecretBytes newPassword;
};

}  // namespace

Result<void> quorAppImpl::ChangePassword(const util::SecretBytes& new_password) {
  const std::string username = Identifier().Username;
  return SubmitRemote<changePasswordRequest>(*this, "ChangePassword", [&](auto reply) {
    return new changePasswordRequest(std::move(reply), username, new_password.Clone());
  });
}

}  // namespace quor::quorapp
