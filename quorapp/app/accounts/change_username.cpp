// ChangeUsername: the account's new user name. The level-2 secret is wrapped afresh under
// the key of the new name (as a password change does) and sent with a "username" profile
// event, proven with the key of the old name over the current session. The facade runs the
// request again while the session token changes under it: a proof made for a session the
// server has replaced cannot pass.

#include "quorapp/app/accounts/account_rewrap.h"
#include "quorapp/app/accounts/device_proof.h"
#include "quorapp/app/app_impl.h"
#include "quorapp/app/local_write.h"
#include "quorapp/app/requests.h"
#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/construct/construct.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/httputil.h"
#include "quorlib/util/idtext.h"

namespace quor::quorapp {

namespace {

constexpr int kMaxRetries = 4;

class changeUsernameRequest final : public RemoteRequestOf<void> {
 public:
  changeUsernameRequest(ReplyChan<void> reply, std::string name, std::string previous,
                        util::SecretBytes pass, std::string code)
      : RemoteRequestOf(std::move(reply)),
        username(std::move(name)),
        previousUsername(std::move(previous)),
        password(std::move(pass)),
        emailConfirmCode(std::move(code)) {}
  std::string Name() const override { return "ChangeUsername"; }

  bool LocalRead(const dispatch::DispatcherInternal& internal) override {
    client_backend::ClientBackend& store = *internal.Backend;
    Result<events::Event> account = RewrappedAccountEvent(store, username, password);
    if (!account) {
      Reply(Fail(account.error()));
      return false;
    }
    Result<events::Event> profile = construct::ProfileEvent(store, "username", username);
    if (!profile) {
      Reply(Fail(profile.error()));
      return false;
    }
    eventBucket = {std::move(*account), std::move(*profile)};
    return true;
  }

  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    std::optional<util::SecretBytes> token = internal.Transporter->GetSessionToken();
    if (!token) return Fail("GetSessionToken() failed: not in session");
    auto secrets =
        client_backend::GenAccountSecrets(previousUsername, password.view(), token->view());
    if (!secrets) return Fail(secrets.error().Wrap("GenAccountSecrets"));
    transport::HTTPTaskArgs args;
    args.API = "change-username";
    args.Method = "POST";
    args.EventBucket = eventBucket;
    args.ExtraParams = {
        {"username", previousUsername},
        {"authtoken", util::Str64FromID(authtoken::View(secrets->first))},
        {"authsignature", util::Str64FromID(secrets->second)},
    };
    if (!emailConfirmCode.empty()) args.ExtraParams["emailconfirmcode"] = emailConfirmCode;
    args.Backend = internal.Backend.get();
    return internal.Transporter->NewForegroundTask(args);
  }

  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    Reply(LocalWriteReply<void>(reply, [&]() -> Result<void> {
      Result<void> stored =
          FinishRewrap(*internal.Backend, username, password, eventBucket.front());
      // The profile event as built: the profile table keeps client times.
      if (stored) stored = StoreBuiltEvent(internal, eventBucket.back());
      // The server knows the account by its new name only, whatever the local write did:
      // the next session must be proven under that name.
      renewDeviceProof(internal, "ChangeUsername", {.username = username});
      QUOR_TRY(stored);
      quorlog::Logf("ChangeUsername successful");
      return Ok();
    }));
  }

 private:
  std::string username, previousUsername;
  util::SecretBytes password;
  std::string emailConfirmCode;
  events::EventBucket eventBucket;  // the account event, then the profile event
};

}  // namespace

Result<void> quorAppImpl::ChangeUsername(const std::string& new_username,
                                         const util::SecretBytes& password,
                                         const std::string& email_confirm_code) {
  if (util::IsEmailAddress(new_username) && email_confirm_code.empty()) {
    return Failf("you must have a confirmation code for email address: %s",
                 new_username.c_str());
  }
  const std::string previous = Identifier().Username;
  for (int retry = 0;; ++retry) {
    std::optional<util::SecretBytes> before = transporter_->GetSessionToken();
    if (!before) return Fail("GetSessionToken() failed: not in session");
    Result<void> ran = SubmitRemote<changeUsernameRequest>(*this, "ChangeUsername", [&](auto reply) {
      return new changeUsernameRequest(std::move(reply), new_username, previous, password.Clone(),
                                       email_confirm_code);
    });
    if (ran) return ran;
    std::optional<util::SecretBytes> after = transporter_->GetSessionToken();
    if (!after) return Fail("GetSessionToken() failed: not in session");
    if (after->view() == before->view() || retry > kMaxRetries) return ran;
    quorlog::Logf("ChangeUsername: token changes while running the request, retrying: %d/%d\n",
                  retry, kMaxRetries);
  }
}

}  // namespace quor::quorapp
