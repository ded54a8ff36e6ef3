#pragma once

// The methods on the account a session has open: its identity, credentials and user
// name, its devices, its profile items and preferences, the lock type of an account on
// the server, and the network activity of the session's application object. Each converts
// its fields, calls one operation of the session's QuorApp ("GetDevices" two) and answers
// its result; an operation's error is the call's error, unchanged ("ConfirmEmail" wraps
// it).

#include "quorappglue/glue/method_table.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quor::glue {

// The answer of "Identifier": the account's user name and its server's host name; `id`
// stays empty.
struct Account {
  std::string username;
  std::string serverURI;
  std::string id;
};
nlohmann::json ToJSON(const Account& r);

// One element of the answer of "GetDevices", from one entry of the server's device list.
// Ids are base32 id texts, times milliseconds (0: none); `accountId` is the own account's.
struct DeviceData {
  std::string id;
  std::string accountId;
  uint64_t creationTime = 0;
  uint64_t deletionTime = 0;
  std::string name;
  std::string authPubKey;
  uint64_t deauthorizedTime = 0;
  uint64_t reauthorizedTime = 0;
  std::string platform;
  std::string osRelease;
  std::string notifyToken;
  std::string status;
};
nlohmann::json ToJSON(const DeviceData& r);

// "AccountId"
struct AccountIdArgs {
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
  std::string DeviceID;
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
  std::map<std::string, std::string> Preferences;
  // Absent or null: no list, sent on as null; [] is sent as [].
  std::optional<std::vector<std::string>> ClearPreferences;

  static auto Fields() {
    using S = SetAccountPreferencesArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Preferences>("Preferences"),
                      Field<&S::ClearPreferences>("ClearPreferences")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "IsMutedByPreferences"
struct IsMutedByPreferencesArgs {
  int64_t SessionID = 0;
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
void AddOwnAccountMethods(MethodTable& table);

}  // namespace quor::glue
