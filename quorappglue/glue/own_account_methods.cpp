/*
 * Answers calls about the user's own account, devices, profile and preferences. Most Run methods
 * hand CallOperation two functions: the first calls the QuorApp operation and the second turns its
 * success value into the reply, with StateChanged standing in when there is no value to give. The
 * identity getters, Pause, Resume and ConfirmEmail go to the app directly instead, because they
 * have no error to pass on or treat it in their own way. Device records are first copied into
 * DeviceData and then written out by ToJSON, which keeps the reply's key names in one place.
 */
#include "quorappglue/glue/own_account_methods.h"

#include "quorappglue/glue/method_skeleton.h"
#include "quorlib/util/secret.h"

#include <nlohmann/json.hpp>

namespace quor::glue {
namespace {

// A profile item's content as the reply's text: its bytes unchanged; the JSON writer puts
// U+FFFD in place of what is not UTF-8.
nlohmann::json ProfileText(const Bytes& content) { return content; }

// The account id comes from the caller because it is the same for the whole list. Designated
// initialisers must follow the order in which DeviceData declares its members, so reordering that
// struct breaks this function. The id and the public key are bytes and become text through
// strFromId; the remaining values are carried over without conversion.
DeviceData DeviceDataOf(const apptypes::DeviceListPubData& d, const std::string& account_id) {
  return DeviceData{.id = strFromId(d.DeviceID),
                    .accountId = account_id,
                    .creationTime = d.ServerCreationTime,
                    .deletionTime = d.ServerDeletionTime,
                    .name = d.DeviceName,
                    .authPubKey = strFromId(d.DeviceAuthPubKey),
                    .deauthorizedTime = d.DeauthorizedTime,
                    .reauthorizedTime = d.ReauthorizedTime,
                    .platform = d.Platform,
                    .osRelease = d.OSRelease,
                    .notifyToken = d.NotifyToken,
                    .status = d.Status};
}

}  // namespace

// A braced list in which every element is a pair starting with a string becomes a JSON object. The
// key texts are what callers read, so renaming a C++ member must not change them.
nlohmann::json ToJSON(const Account& r) {
  return nlohmann::json{{"username", r.username}, {"serverURI", r.serverURI}, {"id", r.id}};
}

// Writes all twelve keys for every device, also when a value is empty or 0, so a reader can count
// on the keys being there.
nlohmann::json ToJSON(const DeviceData& r) {
  return nlohmann::json{{"id", r.id},
                        {"accountId", r.accountId},
                        {"creationTime", r.creationTime},
                        {"deletionTime", r.deletionTime},
                        {"name", r.name},
                        {"authPubKey", r.authPubKey},
                        {"deauthorizedTime", r.deauthorizedTime},
                        {"reauthorizedTime", r.reauthorizedTime},
                        {"platform", r.platform},
                        {"osRelease", r.osRelease},
                        {"notifyToken", r.notifyToken},
                        {"status", r.status}};
}

// The identity getters cannot fail: without an open account (or when the store cannot
// give the value) they answer empty texts.
Result<nlohmann::json> AccountIdArgs::Run(CallContext& ctx) {
  return strFromId(GlueOf(ctx).app().AccountPubID());
}

Result<nlohmann::json> DeviceIdArgs::Run(CallContext& ctx) {
  return strFromId(GlueOf(ctx).app().DevicePubID());
}

Result<nlohmann::json> IdentifierArgs::Run(CallContext& ctx) {
  apptypes::AccountIdentifier id = GlueOf(ctx).app().Identifier();
  // The id key is still written so that the Account shape stays the same, but it carries no id
  // here; AccountId is the call that gives it.
  return ToJSON(Account{.username = id.Username, .serverURI = id.ServerURI, .id = ""});
}

Result<nlohmann::json> GetDevicesArgs::Run(CallContext& ctx) {
  // The own account id once, before the list: the same in every element.
  const std::string account_id = strFromId(GlueOf(ctx).app().AccountPubID());
  // account_id is captured by reference, which works because the reply function runs before
  // CallOperation returns its result. It must not be kept for later use.
  return CallOperation(
      ctx, [](quorapp::QuorApp& app) { return app.GetDevices(); },
      [&](const std::vector<apptypes::DeviceListPubData>& devices) {
        // Starting from array() makes an empty device list answer [] and not null.
        nlohmann::json out = nlohmann::json::array();
        for (const auto& d : devices) out.push_back(ToJSON(DeviceDataOf(d, account_id)));
        return out;
      });
}

Result<nlohmann::json> AccountPreferencesArgs::Run(CallContext& ctx) {
  return CallOperation(
      ctx, [](quorapp::QuorApp& app) { return app.AccountPreferences(); },
      [](const quorapp::StringMap& prefs) {
        // As with the device list, the explicit object() makes an account without preferences
        // answer {}.
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, value] : prefs) out[key] = value;
        return out;
      });
}

// No result is read from Pause(), so once the call returns the answer is that the state changed.
// Resume works the same way.
Result<nlohmann::json> PauseArgs::Run(CallContext& ctx) {
  GlueOf(ctx).app().Pause();
  return StateChanged();
}

Result<nlohmann::json> ResumeArgs::Run(CallContext& ctx) {
  GlueOf(ctx).app().Resume();
  return StateChanged();
}

Result<nlohmann::json> PingArgs::Run(CallContext& ctx) {
  // A success carries no data, so StateChanged itself is passed as the reply function.
  return CallOperation(ctx, [](quorapp::QuorApp& app) { return app.Ping(); }, StateChanged);
}

Result<nlohmann::json> ChangePasswordArgs::Run(CallContext& ctx) {
  // The password is put into a SecretBytes before the operation starts. It is a local of Run, not
  // of the lambda, so the reference captured below stays valid for the whole call.
  util::SecretBytes password = TakeSecret(NewPassword);
  return CallOperation(
      ctx, [&](quorapp::QuorApp& app) { return app.ChangePassword(password); }, StateChanged);
}

Result<nlohmann::json> ChangeUsernameArgs::Run(CallContext& ctx) {
  // Taken out in the same way as in ChangePassword; Username and EmailConfirmCode are not secrets
  // in this sense and are read directly from the fields.
  util::SecretBytes password = TakeSecret(Password);
  return CallOperation(
      ctx,
      [&](quorapp::QuorApp& app) { return app.ChangeUsername(Username, password, EmailConfirmCode); },
      StateChanged);
}

Result<nlohmann::json> ConfirmEmailArgs::Run(CallContext& ctx) {
  // Called without CallOperation because the error needs its own text. The account is given by the
  // Username and ServerURI fields, not taken from the open account.
  Result<void> confirmed = GlueOf(ctx).app().ConfirmEmail(AccountIdentifierOf(Username, ServerURI));
  if (!confirmed) {
    // e refers into confirmed, which therefore has to stay alive until the new error has been
    // built.
    const Error& e = confirmed.error();
    // The original text is kept behind a prefix: "timeout" becomes "Error confirming email:
    // timeout".
    return Fail(e.WithText(Sprintf("Error confirming email: %s", e.c_str())));
  }
  return StateChanged();
}

// Authorized is passed on as it is, so this one method serves both to authorise a device and to
// withdraw that. The device is chosen by id.
Result<nlohmann::json> SetDeviceAuthorizedArgs::Run(CallContext& ctx) {
  return CallOperation(
      ctx,
      [&](quorapp::QuorApp& app) { return app.SetDeviceAuthorized(idFromStr(DeviceID), Authorized); },
      StateChanged);
}

// Takes no device id, unlike SetDeviceAuthorized, so a caller cannot pick which device is renamed.
Result<nlohmann::json> SetDeviceNameArgs::Run(CallContext& ctx) {
  return CallOperation(
      ctx, [&](quorapp::QuorApp& app) { return app.SetDeviceName(Name); }, StateChanged);
}

Result<nlohmann::json> SetDeviceNotifyTokenArgs::Run(CallContext& ctx) {
  return CallOperation(
      ctx, [&](quorapp::QuorApp& app) { return app.SetDeviceNotifyToken(Token); }, StateChanged);
}

Result<nlohmann::json> GetProfileArgs::Run(CallContext& ctx) {
  // Item is passed unchecked; an item the operation does not accept comes back as its error. The
  // reply is a plain JSON text, not an object.
  return CallOperation(
      ctx, [&](quorapp::QuorApp& app) { return app.GetProfile(Item); }, ProfileText);
}

// Differs from GetProfile by the account id; both share ProfileText, so their replies have the
// same form.
Result<nlohmann::json> GetUserProfileArgs::Run(CallContext& ctx) {
  return CallOperation(
      ctx, [&](quorapp::QuorApp& app) { return app.GetUserProfile(idFromStr(AccountID), Item); },
      ProfileText);
}

Result<nlohmann::json> SetProfileArgs::Run(CallContext& ctx) {
  // Content is copied into Bytes for the operation, and the field itself is left as it was.
  return CallOperation(
      ctx, [&](quorapp::QuorApp& app) { return app.SetProfile(Item, Bytes(Content)); },
      StateChanged);
}

// Answers the null literal: the local preferences change only when the server delivers
// them through the long poll.
Result<nlohmann::json> SetAccountPreferencesArgs::Run(CallContext& ctx) {
  return CallOperation(
      ctx,
      [&](quorapp::QuorApp& app) { return app.SetAccountPreferences(Preferences, ClearPreferences); },
      NullLiteral);
}

Result<nlohmann::json> IsMutedByPreferencesArgs::Run(CallContext& ctx) {
  return CallOperation(
      ctx,
      [&](quorapp::QuorApp& app) {
        return app.IsMutedByPreferences(idFromStr(OrgID), idFromStr(ChannelID), idFromStr(SenderID));
      },
      [](bool muted) -> nlohmann::json { return muted; });
}

// Like ConfirmEmail, it names the account by user name and server, but here the operation's error
// is left to CallOperation.
Result<nlohmann::json> SetAccountLockArgs::Run(CallContext& ctx) {
  return CallOperation(
      ctx,
      [&](quorapp::QuorApp& app) {
        return app.SetAccountLock(AccountIdentifierOf(Username, ServerURI), LockType);
      },
      StateChanged);
}

// Each type must be registered under the name its callers use. The compiler cannot check that
// pairing, so a type added under the wrong text would still build.
void AddOwnAccountMethods(MethodTable& table) {
  table.Add<AccountIdArgs>("AccountId");
  table.Add<DeviceIdArgs>("DeviceId");
  table.Add<IdentifierArgs>("Identifier");
  table.Add<GetDevicesArgs>("GetDevices");
  table.Add<AccountPreferencesArgs>("AccountPreferences");
  table.Add<PauseArgs>("Pause");
  table.Add<ResumeArgs>("Resume");
  table.Add<PingArgs>("Ping");
  table.Add<ChangePasswordArgs>("ChangePassword");
  table.Add<ChangeUsernameArgs>("ChangeUsername");
  table.Add<ConfirmEmailArgs>("ConfirmEmail");
  table.Add<SetDeviceAuthorizedArgs>("SetDeviceAuthorized");
  table.Add<SetDeviceNameArgs>("SetDeviceName");
  table.Add<SetDeviceNotifyTokenArgs>("SetDeviceNotifyToken");
  table.Add<GetProfileArgs>("GetProfile");
  table.Add<GetUserProfileArgs>("GetUserProfile");
  table.Add<SetProfileArgs>("SetProfile");
  table.Add<SetAccountPreferencesArgs>("SetAccountPreferences");
  table.Add<IsMutedByPreferencesArgs>("IsMutedByPreferences");
  table.Add<SetAccountLockArgs>("SetAccountLock");
}

}  // namespace quor::glue
