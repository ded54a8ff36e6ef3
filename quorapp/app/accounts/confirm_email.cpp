// ConfirmEmail: asks the server to send a confirmation code for a user name (needed to
// create an account under an e-mail address). No account needs to be open.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/local_write.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorlib/quorlog/log.h"

namespace quor::quorapp {

Result<void> quorAppImpl::ConfirmEmail(const apptypes::AccountIdentifier& id) {
  transport::HTTPTaskArgs args;
  args.API = "confirm-email";
  args.Method = "GET";
  args.Action = true;
  args.ExtraParams = {{"username", id.Username}, {"server", id.ServerURI}};
  QUOR_TRY_ASSIGN(apptypes::HTTPResponse reply, transporter_->NewForegroundTask(args));
  CloseBody(reply);
  if (reply.StatusCode == 200) {
    quorlog::Logf("confirmEmail successful");
    return {};
  }
  return Fail(NotOKReplyError(reply));
}

}  // namespace quor::quorapp
