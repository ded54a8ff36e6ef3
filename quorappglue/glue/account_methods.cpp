#include "quorappglue/glue/account_methods.h"

#include "quorappglue/glue/method_skeleton.h"
#include "quorappglue/glue/session_registry.h"
#include "quorlib/util/secret.h"

#include <nlohmann/json.hpp>

namespace quor::glue {
namespace {

// Stores `queue` as the session's notification queue, replacing an earlier one, and wakes
// the readers already waiting for one.
void BindQueue(const CallContext& ctx, quorapp::NotifyChan queue) {
  if (ctx.registry != nullptr) ctx.registry->SetNotifier(*ctx.session, std::move(queue));
}

// An opening: calls `op` once. Only a success binds the session to the queue it returned;
// a failure leaves the binding as it was (an account the session opened earlier goes on
// running, and its notifications must still reach the front end) and is passed on
// unchanged.
template <class Op>
Result<nlohmann::json> OpenAccount(CallContext& ctx, Op&& op) {
  return CallOperation(ctx, std::forward<Op>(op), [&ctx](quorapp::NotifyChan queue) {
    BindQueue(ctx, std::move(queue));
    return StateChanged();
  });
}

}  // namespace

nlohmann::json ToJSON(const CreateDMAccountResponseArgs& r) {
  return nlohmann::json{{"username", r.username}, {"password", r.password}, {"orgId", r.orgId}};
}

Result<nlohmann::json> CreateAccountArgs::Run(CallContext& ctx) {
  util::SecretBytes password = TakeSecret(Password);
  return OpenAccount(ctx, [&](quorapp::QuorApp& app) {
    return app.CreateLocalAccount(AccountIdentifierOf(Username, ServerURI), PhoneNumber,
                                  Bytes(TotpVerifier), DeviceName, password, Platform, OSRelease,
                                  NotifyToken, EmailConfirmCode);
  });
}

Result<nlohmann::json> CreateDMAccountArgs::Run(CallContext& ctx) {
  util::SecretBytes password = TakeSecret(Password);
  Bytes key_bytes = idFromStr(DMK);
  util::Zero(DMK);
  util::SecretBytes key = TakeSecret(key_bytes);
  return CallOperation(
      ctx,
      [&](quorapp::QuorApp& app) {
        return app.CreateLocalDMAccount(AccountIdentifierOf(Username, ServerURI), PhoneNumber,
                                        Bytes(TotpVerifier), DeviceName, password, Platform,
                                        OSRelease, NotifyToken, key);
      },
      [&ctx](quorapp::CreatedDMAccount created) {
        BindQueue(ctx, std::move(created.Notify));
        // The only place the front end learns a generated user name and password.
        return ToJSON(CreateDMAccountResponseArgs{
            .username = created.Data.Username,
            .password = std::string(created.Data.Password.view()),
            .orgId = created.Data.OrgID.empty() ? std::string() : strFromId(created.Data.OrgID)});
      });
}

Result<nlohmann::json> CreateDeviceArgs::Run(CallContext& ctx) {
  util::SecretBytes password = TakeSecret(Password);
  return OpenAccount(ctx, [&](quorapp::QuorApp& app) {
    return app.CreateLocalDevice(AccountIdentifierOf(Username, ServerURI), DeviceName, password,
                                 Platform, OSRelease, NotifyToken);
  });
}

Result<nlohmann::json> CreateLDAPDeviceArgs::Run(CallContext& ctx) {
  util::SecretBytes password = TakeSecret(LDAPPassword);
  return OpenAccount(ctx, [&](quorapp::QuorApp& app) {
    return app.CreateLDAPDevice(AccountIdentifierOf(Username, ServerURI), DeviceName, password,
                                Platform, OSRelease, NotifyToken);
  });
}

Result<nlohmann::json> CreateDeviceFromD2DArgs::Run(CallContext& ctx) {
  // The new device receives everything from the established one; the password is not used.
  util::Zero(Password);
  return OpenAccount(ctx, [&](quorapp::QuorApp& app) {
    return app.CreateDeviceFromRendezvous(idFromStr64(RendezvousID), DeviceName, Platform,
                                          OSRelease, NotifyToken);
  });
}

Result<nlohmann::json> StartUpArgs::Run(CallContext& ctx) {
  return OpenAccount(ctx, [&](quorapp::QuorApp& app) {
    return app.StartUp(AccountIdentifierOf(Username, ServerURI));
  });
}

Result<nlohmann::json> StartD2DRendezvousArgs::Run(CallContext& ctx) {
  return CallOperation(
      ctx, [](quorapp::QuorApp& app) { return app.StartD2DRendezvous(); },
      [](const Bytes& id) -> nlohmann::json { return strFromId64(id); });
}

Result<nlohmann::json> ProvisionNewDeviceArgs::Run(CallContext& ctx) {
  return CallOperation(
      ctx, [](quorapp::QuorApp& app) { return app.ProvisionNewDevice(); }, StateChanged);
}

Result<nlohmann::json> CancelRendezvousArgs::Run(CallContext& ctx) {
  GlueOf(ctx).app().CancelRendezvous();
  return StateChanged();
}

void AddAccountCreationMethods(MethodTable& table) {
  table.Add<CreateAccountArgs>("CreateAccount");
  table.Add<CreateDMAccountArgs>("CreateDMAccount");
  table.Add<CreateDeviceArgs>("CreateDevice");
  table.Add<CreateLDAPDeviceArgs>("CreateLDAPDevice");
  table.Add<CreateDeviceFromD2DArgs>("CreateDeviceFromD2D");
  table.Add<StartUpArgs>("StartUp");
  table.Add<StartD2DRendezvousArgs>("StartD2DRendezvous");
  table.Add<ProvisionNewDeviceArgs>("ProvisionNewDevice");
  table.Add<CancelRendezvousArgs>("CancelRendezvous");
}

}  // namespace quor::glue
