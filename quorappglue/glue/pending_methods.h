/*
 * Declares one plain struct per method, in which the data members hold the decoded arguments, the
 * static Fields() lists how JSON keys map to those members, and Run acts on the filled record.
 * Fields() needs no object, so the mapping can be had before a record exists, while Run is a
 * member and finds its arguments in the record itself. Each record starts with SessionID and lists
 * it first. The structs share no base class: what holds them together is that they all offer the
 * same two functions, and AddPendingMethods names each type to the table.
 */
#pragma once

// The argument records of the methods whose operations are built by later work: their
// fields are decoded by the table-driven decoder already, so that the front end's calls
// reach the session check and get their decoding errors; their Run answers
// "<method>: not built yet". Each family moves to a file of its own when its methods are
// built.

#include "quorappglue/glue/method_table.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quor::glue {

// --- Account and device creation ---

// "CreateAccount"
struct CreateAccountArgs {
  // The initializer matters: without it a default-initialized record would hold an indeterminate
  // integer here, whereas the strings below start out empty by themselves. The value is 0 until
  // something is decoded into it.
  int64_t SessionID = 0;
  std::string Username;
  std::string ServerURI;
  std::string PhoneNumber;
  std::string TotpVerifier;
  std::string DeviceName;
  std::string Password;
  std::string Platform;
  std::string OSRelease;
  std::string NotifyToken;
  std::string EmailConfirmCode;

  // Has to be kept in step with the members by hand. A member left out of this list still
  // compiles, but has no descriptor to link it to a JSON key.
  static auto Fields() {
    using S = CreateAccountArgs;
    // The element type and the length are deduced, here 11 entries. Deduction works only if the
    // entries all have one type, so Field must return the same descriptor type for the int64_t
    // SessionID as for the std::string members. The quoted key is separate from the member
    // pointer: renaming a member leaves the key that callers send unchanged.
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Username>("Username"),
                      Field<&S::ServerURI>("ServerURI"),
                      Field<&S::PhoneNumber>("PhoneNumber"),
                      Field<&S::TotpVerifier>("TotpVerifier"),
                      Field<&S::DeviceName>("DeviceName"),
                      Field<&S::Password>("Password"),
                      Field<&S::Platform>("Platform"),
                      Field<&S::OSRelease>("OSRelease"),
                      Field<&S::NotifyToken>("NotifyToken"),
                      Field<&S::EmailConfirmCode>("EmailConfirmCode")};
  }
  // Not static and not const, so it reads the arguments from this object and may change or move
  // out of them.
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "CreateDMAccount"
struct CreateDMAccountArgs {
  int64_t SessionID = 0;
  std::string Username;
  std::string ServerURI;
  std::string PhoneNumber;
  std::string TotpVerifier;
  std::string DeviceName;
  std::string Password;
  std::string Platform;
  std::string OSRelease;
  std::string NotifyToken;
  // The one difference from CreateAccountArgs, which has EmailConfirmCode in this place; the other
  // ten members are the same. A change to the shared ten has to be made in both structs, since
  // neither is built from the other.
  std::string DMK;

  static auto Fields() {
    using S = CreateDMAccountArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Username>("Username"),
                      Field<&S::ServerURI>("ServerURI"),
                      Field<&S::PhoneNumber>("PhoneNumber"),
                      Field<&S::TotpVerifier>("TotpVerifier"),
                      Field<&S::DeviceName>("DeviceName"),
                      Field<&S::Password>("Password"),
                      Field<&S::Platform>("Platform"),
                      Field<&S::OSRelease>("OSRelease"),
                      Field<&S::NotifyToken>("NotifyToken"),
                      Field<&S::DMK>("DMK")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "CreateDevice"
struct CreateDeviceArgs {
  // Eight of the eleven members of CreateAccountArgs: PhoneNumber, TotpVerifier and
  // EmailConfirmCode have no place here.
  int64_t SessionID = 0;
  std::string Username;
  std::string ServerURI;
  std::string DeviceName;
  std::string Password;
  std::string Platform;
  std::string OSRelease;
  std::string NotifyToken;

  static auto Fields() {
    using S = CreateDeviceArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Username>("Username"),
                      Field<&S::ServerURI>("ServerURI"),
                      Field<&S::DeviceName>("DeviceName"),
                      Field<&S::Password>("Password"),
                      Field<&S::Platform>("Platform"),
                      Field<&S::OSRelease>("OSRelease"),
                      Field<&S::NotifyToken>("NotifyToken")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "CreateLDAPDevice"
struct CreateLDAPDeviceArgs {
  int64_t SessionID = 0;
  std::string Username;
  std::string ServerURI;
  std::string DeviceName;
  // Has a key of its own, "LDAPPassword", where CreateDeviceArgs uses "Password". The two records
  // are otherwise alike, but a caller cannot switch methods without also renaming this key.
  std::string LDAPPassword;
  std::string Platform;
  std::string OSRelease;
  std::string NotifyToken;

  static auto Fields() {
    using S = CreateLDAPDeviceArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Username>("Username"),
                      Field<&S::ServerURI>("ServerURI"),
                      Field<&S::DeviceName>("DeviceName"),
                      Field<&S::LDAPPassword>("LDAPPassword"),
                      Field<&S::Platform>("Platform"),
                      Field<&S::OSRelease>("OSRelease"),
                      Field<&S::NotifyToken>("NotifyToken")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "CreateDeviceFromD2D"
struct CreateDeviceFromD2DArgs {
  int64_t SessionID = 0;
  // Stands where the other device records have Username and ServerURI, so this record names no
  // account directly and leaves the rendezvous as the only link to one.
  std::string RendezvousID;
  std::string DeviceName;
  std::string Password;
  std::string Platform;
  std::string OSRelease;
  std::string NotifyToken;

  static auto Fields() {
    using S = CreateDeviceFromD2DArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::RendezvousID>("RendezvousID"),
                      Field<&S::DeviceName>("DeviceName"),
                      Field<&S::Password>("Password"),
                      Field<&S::Platform>("Platform"),
                      Field<&S::OSRelease>("OSRelease"),
                      Field<&S::NotifyToken>("NotifyToken")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "StartUp"
struct StartUpArgs {
  int64_t SessionID = 0;
  // Username and ServerURI name the account; the record has no member for a password.
  std::string Username;
  std::string ServerURI;

  static auto Fields() {
    using S = StartUpArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Username>("Username"),
                      Field<&S::ServerURI>("ServerURI")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "StartD2DRendezvous"
struct StartD2DRendezvousArgs {
  // SessionID is the sole argument, so the ID that CreateDeviceFromD2DArgs takes as RendezvousID
  // is not something the caller can choose in this call.
  int64_t SessionID = 0;

  static auto Fields() {
    using S = StartD2DRendezvousArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "ProvisionNewDevice"
struct ProvisionNewDeviceArgs {
  // Carries neither a RendezvousID nor a device name, so Run can learn which device is meant only
  // from the session or the context.
  int64_t SessionID = 0;

  static auto Fields() {
    using S = ProvisionNewDeviceArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "CancelRendezvous"
struct CancelRendezvousArgs {
  // No RendezvousID here either: the record can say in which session to cancel, but not which
  // rendezvous.
  int64_t SessionID = 0;

  static auto Fields() {
    using S = CancelRendezvousArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// --- Own account, device, profile and preferences ---

// "AccountId"
struct AccountIdArgs {
  // This record and the seven after it, up to PingArgs, hold the same single member. They stay
  // separate types because each needs its own Run, and the table is given a type for each name;
  // one shared struct could carry only one Run.
  int64_t SessionID = 0;

  static auto Fields() {
    using S = AccountIdArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "DeviceId"
struct DeviceIdArgs {
  int64_t SessionID = 0;

  static auto Fields() {
    using S = DeviceIdArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "Identifier"
struct IdentifierArgs {
  // Takes no argument to say whose identifier is wanted, so the session is all there is to go by.
  int64_t SessionID = 0;

  static auto Fields() {
    using S = IdentifierArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "GetDevices"
struct GetDevicesArgs {
  int64_t SessionID = 0;

  static auto Fields() {
    using S = GetDevicesArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "AccountPreferences"
struct AccountPreferencesArgs {
  int64_t SessionID = 0;

  static auto Fields() {
    using S = AccountPreferencesArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "Pause"
struct PauseArgs {
  // Pausing and resuming are two methods with a record each, not one method with a flag, so
  // neither needs a bool that could be left at its default.
  int64_t SessionID = 0;

  static auto Fields() {
    using S = PauseArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "Resume"
struct ResumeArgs {
  int64_t SessionID = 0;

  static auto Fields() {
    using S = ResumeArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "Ping"
struct PingArgs {
  int64_t SessionID = 0;

  static auto Fields() {
    using S = PingArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "ChangePassword"
struct ChangePasswordArgs {
  int64_t SessionID = 0;
  // Only the new password has a member. A check of the current one could not draw on this record.
  std::string NewPassword;

  static auto Fields() {
    using S = ChangePasswordArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::NewPassword>("NewPassword")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "ChangeUsername"
struct ChangeUsernameArgs {
  int64_t SessionID = 0;
  std::string Username;
  // Unlike ChangePasswordArgs, this record does carry a Password beside the new value, and the
  // EmailConfirmCode that CreateAccountArgs also has. There is no ServerURI, so a change of server
  // cannot be expressed.
  std::string Password;
  std::string EmailConfirmCode;

  static auto Fields() {
    using S = ChangeUsernameArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Username>("Username"),
                      Field<&S::Password>("Password"),
                      Field<&S::EmailConfirmCode>("EmailConfirmCode")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "ConfirmEmail"
struct ConfirmEmailArgs {
  int64_t SessionID = 0;
  // Names the account by Username and ServerURI, the same pair as in StartUpArgs, and has no
  // member for a confirmation code.
  std::string Username;
  std::string ServerURI;

  static auto Fields() {
    using S = ConfirmEmailArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Username>("Username"),
                      Field<&S::ServerURI>("ServerURI")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "SetDeviceAuthorized"
struct SetDeviceAuthorizedArgs {
  int64_t SessionID = 0;
  // Names the device to act on, which SetDeviceNameArgs and SetDeviceNotifyTokenArgs do not do.
  std::string DeviceID;
  // One method covers both directions: true grants and false withdraws. The initializer keeps an
  // undecoded record on the side of not authorized; a plain bool would be indeterminate.
  bool Authorized = false;

  static auto Fields() {
    using S = SetDeviceAuthorizedArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::DeviceID>("DeviceID"),
                      Field<&S::Authorized>("Authorized")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "SetDeviceName"
struct SetDeviceNameArgs {
  int64_t SessionID = 0;
  // The key is "Name" here, while the device creation records use "DeviceName" for theirs.
  std::string Name;

  static auto Fields() {
    using S = SetDeviceNameArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Name>("Name")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "SetDeviceNotifyToken"
struct SetDeviceNotifyTokenArgs {
  int64_t SessionID = 0;
  // Sent under "Token", not under the "NotifyToken" key of the device creation records.
  std::string Token;

  static auto Fields() {
    using S = SetDeviceNotifyTokenArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Token>("Token")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "GetProfile"
struct GetProfileArgs {
  int64_t SessionID = 0;
  // Selects one entry by name, so reading several items takes several calls. No account is named,
  // in contrast to GetUserProfileArgs.
  std::string Item;

  static auto Fields() {
    using S = GetProfileArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Item>("Item")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "GetUserProfile"
struct GetUserProfileArgs {
  int64_t SessionID = 0;
  // This member is what sets the record apart from GetProfileArgs; Item has the same key in both.
  std::string AccountID;
  std::string Item;

  static auto Fields() {
    using S = GetUserProfileArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::AccountID>("AccountID"),
                      Field<&S::Item>("Item")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "SetProfile"
struct SetProfileArgs {
  int64_t SessionID = 0;
  std::string Item;
  // A single string, so a structured value has to be sent as text.
  std::string Content;

  static auto Fields() {
    using S = SetProfileArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Item>("Item"),
                      Field<&S::Content>("Content")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "SetAccountPreferences"
struct SetAccountPreferencesArgs {
  int64_t SessionID = 0;
  // A map holds one value per name, so a record cannot ask for two values of the same preference.
  // Values are strings, whatever the preference stands for.
  std::map<std::string, std::string> Preferences;
  // Removal has a list of its own because an entry in Preferences always carries a value, and an
  // empty string is a value too. The types do not keep a name from standing in both containers.
  std::vector<std::string> ClearPreferences;

  static auto Fields() {
    using S = SetAccountPreferencesArgs;
    // An integer, a map and a vector meet in one array here, which again requires Field to give
    // them all the same descriptor type.
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Preferences>("Preferences"),
                      Field<&S::ClearPreferences>("ClearPreferences")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "IsMutedByPreferences"
struct IsMutedByPreferencesArgs {
  int64_t SessionID = 0;
  // The three IDs are separate strings of one type, so the compiler will not notice if two are
  // swapped; only the key beside each member pointer keeps them apart.
  std::string OrgID;
  std::string ChannelID;
  std::string SenderID;

  static auto Fields() {
    using S = IsMutedByPreferencesArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID"),
                      Field<&S::SenderID>("SenderID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "SetAccountLock"
struct SetAccountLockArgs {
  int64_t SessionID = 0;
  std::string Username;
  std::string ServerURI;
  // A plain integer, not an enum, so the record itself does not limit the range and Run may meet
  // any int64_t, negative ones included. It is 0 until decoded.
  int64_t LockType = 0;

  static auto Fields() {
    using S = SetAccountLockArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Username>("Username"),
                      Field<&S::ServerURI>("ServerURI"),
                      Field<&S::LockType>("LockType")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// Adds this file's methods to the table.
void AddPendingMethods(MethodTable& table);

}  // namespace quor::glue
