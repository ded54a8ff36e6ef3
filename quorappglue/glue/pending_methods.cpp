/*
 * Gives each argument record a Run that returns the NotBuiltYet result for its method name, and
 * enters those records in a MethodTable. AddPendingMethods ties a name to a record type, so a call
 * under that name ends in that type's Run. No state is kept here, and no Run reads its record's
 * fields or the context, so the answer depends on the method name alone. That name is written
 * twice, once in Run and once in the registration, and the two have to agree.
 */
#include "quorappglue/glue/pending_methods.h"

#include <nlohmann/json.hpp>

namespace quor::glue {

// The CallContext parameter is unnamed because the body has no use for it; a body that needs the
// context only has to name it, and the declaration in the header still matches. The text handed on
// is the type name without its Args suffix: CreateAccountArgs gives "CreateAccount".
Result<nlohmann::json> CreateAccountArgs::Run(CallContext&) { return NotBuiltYet("CreateAccount"); }
Result<nlohmann::json> CreateDMAccountArgs::Run(CallContext&) { return NotBuiltYet("CreateDMAccount"); }
Result<nlohmann::json> CreateDeviceArgs::Run(CallContext&) { return NotBuiltYet("CreateDevice"); }
Result<nlohmann::json> CreateLDAPDeviceArgs::Run(CallContext&) { return NotBuiltYet("CreateLDAPDevice"); }
Result<nlohmann::json> CreateDeviceFromD2DArgs::Run(CallContext&) { return NotBuiltYet("CreateDeviceFromD2D"); }
Result<nlohmann::json> StartUpArgs::Run(CallContext&) { return NotBuiltYet("StartUp"); }
Result<nlohmann::json> StartD2DRendezvousArgs::Run(CallContext&) { return NotBuiltYet("StartD2DRendezvous"); }
Result<nlohmann::json> ProvisionNewDeviceArgs::Run(CallContext&) { return NotBuiltYet("ProvisionNewDevice"); }
Result<nlohmann::json> CancelRendezvousArgs::Run(CallContext&) { return NotBuiltYet("CancelRendezvous"); }
Result<nlohmann::json> AccountIdArgs::Run(CallContext&) { return NotBuiltYet("AccountId"); }
Result<nlohmann::json> DeviceIdArgs::Run(CallContext&) { return NotBuiltYet("DeviceId"); }
Result<nlohmann::json> IdentifierArgs::Run(CallContext&) { return NotBuiltYet("Identifier"); }
Result<nlohmann::json> GetDevicesArgs::Run(CallContext&) { return NotBuiltYet("GetDevices"); }
Result<nlohmann::json> AccountPreferencesArgs::Run(CallContext&) { return NotBuiltYet("AccountPreferences"); }
Result<nlohmann::json> PauseArgs::Run(CallContext&) { return NotBuiltYet("Pause"); }
Result<nlohmann::json> ResumeArgs::Run(CallContext&) { return NotBuiltYet("Resume"); }
Result<nlohmann::json> PingArgs::Run(CallContext&) { return NotBuiltYet("Ping"); }
Result<nlohmann::json> ChangePasswordArgs::Run(CallContext&) { return NotBuiltYet("ChangePassword"); }
Result<nlohmann::json> ChangeUsernameArgs::Run(CallContext&) { return NotBuiltYet("ChangeUsername"); }
Result<nlohmann::json> ConfirmEmailArgs::Run(CallContext&) { return NotBuiltYet("ConfirmEmail"); }
Result<nlohmann::json> SetDeviceAuthorizedArgs::Run(CallContext&) { return NotBuiltYet("SetDeviceAuthorized"); }
Result<nlohmann::json> SetDeviceNameArgs::Run(CallContext&) { return NotBuiltYet("SetDeviceName"); }
Result<nlohmann::json> SetDeviceNotifyTokenArgs::Run(CallContext&) { return NotBuiltYet("SetDeviceNotifyToken"); }
Result<nlohmann::json> GetProfileArgs::Run(CallContext&) { return NotBuiltYet("GetProfile"); }
Result<nlohmann::json> GetUserProfileArgs::Run(CallContext&) { return NotBuiltYet("GetUserProfile"); }
Result<nlohmann::json> SetProfileArgs::Run(CallContext&) { return NotBuiltYet("SetProfile"); }
Result<nlohmann::json> SetAccountPreferencesArgs::Run(CallContext&) { return NotBuiltYet("SetAccountPreferences"); }
// The question in the name gets no true or false from here. A caller has to deal with the
// NotBuiltYet result first and must not take it to mean "not muted".
Result<nlohmann::json> IsMutedByPreferencesArgs::Run(CallContext&) { return NotBuiltYet("IsMutedByPreferences"); }
Result<nlohmann::json> SetAccountLockArgs::Run(CallContext&) { return NotBuiltYet("SetAccountLock"); }

// Fills the caller's table in place. The template argument picks the record and the string picks
// the name, and the compiler does not check one against the other: Add<PauseArgs>("Resume") would
// compile and then answer with the text for Pause. When a method's record moves to another file,
// its line here has to move too, or the name would be registered from two places.
void AddPendingMethods(MethodTable& table) {
  table.Add<CreateAccountArgs>("CreateAccount");
  table.Add<CreateDMAccountArgs>("CreateDMAccount");
  table.Add<CreateDeviceArgs>("CreateDevice");
  table.Add<CreateLDAPDeviceArgs>("CreateLDAPDevice");
  table.Add<CreateDeviceFromD2DArgs>("CreateDeviceFromD2D");
  table.Add<StartUpArgs>("StartUp");
  table.Add<StartD2DRendezvousArgs>("StartD2DRendezvous");
  table.Add<ProvisionNewDeviceArgs>("ProvisionNewDevice");
  table.Add<CancelRendezvousArgs>("CancelRendezvous");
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
