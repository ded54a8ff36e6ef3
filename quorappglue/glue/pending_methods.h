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

// An attachment a message refers to: its file name and its id as URL-safe base64 text
// (as "NewAttachment" returned it). Members "filename" and "id" fill it.
struct Attachment {
  std::string FileName;
  std::string ID;

  static constexpr std::string_view kTypeName = "Attachment";
  static auto Fields() {
    return std::array{Field<&Attachment::FileName>("FileName"), Field<&Attachment::ID>("ID")};
  }
};

// The options of an asynchronous search: the account ids (base32 user form) of the authors
// it is limited to.
struct SearchOptions {
  std::vector<std::string> Users;

  static constexpr std::string_view kTypeName = "SearchOptions";
  static auto Fields() { return std::array{Field<&SearchOptions::Users>("Users")}; }
};

// --- Account and device creation ---

// "CreateAccount"
struct CreateAccountArgs {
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

  static auto Fields() {
    using S = CreateAccountArgs;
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
  int64_t SessionID = 0;

  static auto Fields() {
    using S = StartD2DRendezvousArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "ProvisionNewDevice"
struct ProvisionNewDeviceArgs {
  int64_t SessionID = 0;

  static auto Fields() {
    using S = ProvisionNewDeviceArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "CancelRendezvous"
struct CancelRendezvousArgs {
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
  std::vector<std::string> ClearPreferences;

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

// --- Organisations and channels ---

// "NewOrg"
struct NewOrgArgs {
  int64_t SessionID = 0;
  bool Discoverable = false;
  std::string Name;

  static auto Fields() {
    using S = NewOrgArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Discoverable>("Discoverable"),
                      Field<&S::Name>("Name")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "NewOrgJoinRequest"
struct NewOrgJoinRequestArgs {
  int64_t SessionID = 0;
  std::string OrgID;

  static auto Fields() {
    using S = NewOrgJoinRequestArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "OrgAddMember"
struct OrgAddMemberArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string MemberAccountID;
  std::string MemberState;

  static auto Fields() {
    using S = OrgAddMemberArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::MemberAccountID>("MemberAccountID"),
                      Field<&S::MemberState>("MemberState")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "NewOrgMemberState"
struct NewOrgMemberStateArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string MemberAccountID;
  std::string MemberState;

  static auto Fields() {
    using S = NewOrgMemberStateArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::MemberAccountID>("MemberAccountID"),
                      Field<&S::MemberState>("MemberState")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "SetOrgMemberState"
struct SetOrgMemberStateArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string MemberAccountID;
  std::string MemberState;

  static auto Fields() {
    using S = SetOrgMemberStateArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::MemberAccountID>("MemberAccountID"),
                      Field<&S::MemberState>("MemberState")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "OrgPreferences"
struct OrgPreferencesArgs {
  int64_t SessionID = 0;
  std::string OrgID;

  static auto Fields() {
    using S = OrgPreferencesArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "SetOrgPreferences"
struct SetOrgPreferencesArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::map<std::string, std::string> Preferences;
  std::vector<std::string> ClearPreferences;

  static auto Fields() {
    using S = SetOrgPreferencesArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::Preferences>("Preferences"),
                      Field<&S::ClearPreferences>("ClearPreferences")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "NewAutoAddToChannelsPref"
struct NewAutoAddToChannelsPrefArgs {
  int64_t SessionID = 0;
  std::string OrgHashID;
  std::vector<std::string> ChannelHashIDs;

  static auto Fields() {
    using S = NewAutoAddToChannelsPrefArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgHashID>("OrgHashID"),
                      Field<&S::ChannelHashIDs>("ChannelHashIDs")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "AutoAddToChannelsPref"
struct AutoAddToChannelsPrefArgs {
  int64_t SessionID = 0;
  std::string Data;

  static auto Fields() {
    using S = AutoAddToChannelsPrefArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Data>("Data")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "NewChannel"
struct NewChannelArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string Name;

  static auto Fields() {
    using S = NewChannelArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::Name>("Name")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "NewDirectConversation"
struct NewDirectConversationArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string MemberID;

  static auto Fields() {
    using S = NewDirectConversationArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::MemberID>("MemberID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "GetChannel"
struct GetChannelArgs {
  int64_t SessionID = 0;
  std::string ChannelID;

  static auto Fields() {
    using S = GetChannelArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::ChannelID>("ChannelID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "ChannelAddMember"
struct ChannelAddMemberArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;
  std::string MemberAccountID;
  std::string MemberState;

  static auto Fields() {
    using S = ChannelAddMemberArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID"),
                      Field<&S::MemberAccountID>("MemberAccountID"),
                      Field<&S::MemberState>("MemberState")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "NewChannelMemberState"
struct NewChannelMemberStateArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;
  std::string MemberAccountID;
  std::string MemberState;

  static auto Fields() {
    using S = NewChannelMemberStateArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID"),
                      Field<&S::MemberAccountID>("MemberAccountID"),
                      Field<&S::MemberState>("MemberState")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "DeleteChannel"
struct DeleteChannelArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;

  static auto Fields() {
    using S = DeleteChannelArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "RotateChannelSessionKey"
struct RotateChannelSessionKeyArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;

  static auto Fields() {
    using S = RotateChannelSessionKeyArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "SetChannelRetentionPolicy"
struct SetChannelRetentionPolicyArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;
  int32_t MaxDays = 0;
  int32_t MaxMessages = 0;

  static auto Fields() {
    using S = SetChannelRetentionPolicyArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID"),
                      Field<&S::MaxDays>("MaxDays"),
                      Field<&S::MaxMessages>("MaxMessages")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// --- Messages ---

// "SendMessage"
struct SendMessageArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;
  std::string Text;
  AnyMap OtherData;
  std::vector<Attachment> Attachments;

  static auto Fields() {
    using S = SendMessageArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID"),
                      Field<&S::Text>("Text"),
                      Field<&S::OtherData>("OtherData"),
                      Field<&S::Attachments>("Attachments")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "SendMessageWithNotification"
struct SendMessageWithNotificationArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;
  std::string Text;
  AnyMap OtherData;
  std::vector<std::string> PushNotifyAccountIDs;

  static auto Fields() {
    using S = SendMessageWithNotificationArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID"),
                      Field<&S::Text>("Text"),
                      Field<&S::OtherData>("OtherData"),
                      Field<&S::PushNotifyAccountIDs>("PushNotifyAccountIDs")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "MarkMessagesDeleted"
struct MarkMessagesDeletedArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;
  std::vector<std::string> Messages;

  static auto Fields() {
    using S = MarkMessagesDeletedArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID"),
                      Field<&S::Messages>("Messages")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "SetChannelReadHWM"
struct SetChannelReadHWMArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;
  std::string MessageID;

  static auto Fields() {
    using S = SetChannelReadHWMArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID"),
                      Field<&S::MessageID>("MessageID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "GetChannelReadHWM"
struct GetChannelReadHWMArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;

  static auto Fields() {
    using S = GetChannelReadHWMArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "GetUnreadCount"
struct GetUnreadCountArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;

  static auto Fields() {
    using S = GetUnreadCountArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// --- Attachments ---

// "NewAttachment"
struct NewAttachmentArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string FilePath;

  static auto Fields() {
    using S = NewAttachmentArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::FilePath>("FilePath")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "NewAttachmentBytes"
struct NewAttachmentBytesArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string Bytes;

  static auto Fields() {
    using S = NewAttachmentBytesArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::Bytes>("Bytes")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "StartAttachmentDownload"
struct StartAttachmentDownloadArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string AttachmentID;
  std::string ChannelID;
  std::string MessageID;

  static auto Fields() {
    using S = StartAttachmentDownloadArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::AttachmentID>("AttachmentID"),
                      Field<&S::ChannelID>("ChannelID"),
                      Field<&S::MessageID>("MessageID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "CancelAttachmentDownload"
struct CancelAttachmentDownloadArgs {
  int64_t SessionID = 0;
  std::string AttachmentID;

  static auto Fields() {
    using S = CancelAttachmentDownloadArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::AttachmentID>("AttachmentID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "CancelAttachmentUpload"
struct CancelAttachmentUploadArgs {
  int64_t SessionID = 0;
  std::string AttachmentID;

  static auto Fields() {
    using S = CancelAttachmentUploadArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::AttachmentID>("AttachmentID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "EnumeratePendingAttachmentTransfers"
struct EnumeratePendingAttachmentTransfersArgs {
  int64_t SessionID = 0;

  static auto Fields() {
    using S = EnumeratePendingAttachmentTransfersArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "StoredAttachmentPath"
struct StoredAttachmentPathArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string AttachmentID;

  static auto Fields() {
    using S = StoredAttachmentPathArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::AttachmentID>("AttachmentID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "UpdateAttachmentPath"
struct UpdateAttachmentPathArgs {
  int64_t SessionID = 0;
  std::string AttachmentID;
  std::string NewPath;

  static auto Fields() {
    using S = UpdateAttachmentPathArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::AttachmentID>("AttachmentID"),
                      Field<&S::NewPath>("NewPath")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "VerifyAttachmentDownload"
struct VerifyAttachmentDownloadArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string AttachmentID;

  static auto Fields() {
    using S = VerifyAttachmentDownloadArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::AttachmentID>("AttachmentID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// --- Search ---

// "Search"
struct SearchArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;
  std::string Search;

  static auto Fields() {
    using S = SearchArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID"),
                      Field<&S::Search>("Search")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "StartSearch"
struct StartSearchArgs {
  int64_t SessionID = 0;
  std::string Id;
  std::string Url;
  SearchOptions Options;

  static auto Fields() {
    using S = StartSearchArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Id>("Id"),
                      Field<&S::Url>("Url"),
                      Field<&S::Options>("Options")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "PollSearch"
struct PollSearchArgs {
  int64_t SessionID = 0;
  std::string Id;

  static auto Fields() {
    using S = PollSearchArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Id>("Id")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "DestroySearch"
struct DestroySearchArgs {
  int64_t SessionID = 0;
  std::string Id;

  static auto Fields() {
    using S = DestroySearchArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Id>("Id")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "SearchMessageResults"
struct SearchMessageResultsArgs {
  int64_t SessionID = 0;
  std::string Id;
  std::string OrgId;
  std::string ChannelId;
  uint32_t Start = 0;
  uint32_t Stop = 0;

  static auto Fields() {
    using S = SearchMessageResultsArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Id>("Id"),
                      Field<&S::OrgId>("OrgId"),
                      Field<&S::ChannelId>("ChannelId"),
                      Field<&S::Start>("Start"),
                      Field<&S::Stop>("Stop")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "SearchMessageContext"
struct SearchMessageContextArgs {
  int64_t SessionID = 0;
  std::string Id;
  std::string ChannelId;
  std::string MessageId;
  int64_t Before = 0;
  int64_t After = 0;

  static auto Fields() {
    using S = SearchMessageContextArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Id>("Id"),
                      Field<&S::ChannelId>("ChannelId"),
                      Field<&S::MessageId>("MessageId"),
                      Field<&S::Before>("Before"),
                      Field<&S::After>("After")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// Adds this file's methods to the table.
void AddPendingMethods(MethodTable& table);

}  // namespace quor::glue
