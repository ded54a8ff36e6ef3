#include "quorappglue/glue/pending_methods.h"

#include <nlohmann/json.hpp>

namespace quor::glue {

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
Result<nlohmann::json> IsMutedByPreferencesArgs::Run(CallContext&) { return NotBuiltYet("IsMutedByPreferences"); }
Result<nlohmann::json> SetAccountLockArgs::Run(CallContext&) { return NotBuiltYet("SetAccountLock"); }
Result<nlohmann::json> NewOrgArgs::Run(CallContext&) { return NotBuiltYet("NewOrg"); }
Result<nlohmann::json> NewOrgJoinRequestArgs::Run(CallContext&) { return NotBuiltYet("NewOrgJoinRequest"); }
Result<nlohmann::json> OrgAddMemberArgs::Run(CallContext&) { return NotBuiltYet("OrgAddMember"); }
Result<nlohmann::json> NewOrgMemberStateArgs::Run(CallContext&) { return NotBuiltYet("NewOrgMemberState"); }
Result<nlohmann::json> SetOrgMemberStateArgs::Run(CallContext&) { return NotBuiltYet("SetOrgMemberState"); }
Result<nlohmann::json> OrgPreferencesArgs::Run(CallContext&) { return NotBuiltYet("OrgPreferences"); }
Result<nlohmann::json> SetOrgPreferencesArgs::Run(CallContext&) { return NotBuiltYet("SetOrgPreferences"); }
Result<nlohmann::json> NewAutoAddToChannelsPrefArgs::Run(CallContext&) { return NotBuiltYet("NewAutoAddToChannelsPref"); }
Result<nlohmann::json> AutoAddToChannelsPrefArgs::Run(CallContext&) { return NotBuiltYet("AutoAddToChannelsPref"); }
Result<nlohmann::json> NewChannelArgs::Run(CallContext&) { return NotBuiltYet("NewChannel"); }
Result<nlohmann::json> NewDirectConversationArgs::Run(CallContext&) { return NotBuiltYet("NewDirectConversation"); }
Result<nlohmann::json> GetChannelArgs::Run(CallContext&) { return NotBuiltYet("GetChannel"); }
Result<nlohmann::json> ChannelAddMemberArgs::Run(CallContext&) { return NotBuiltYet("ChannelAddMember"); }
Result<nlohmann::json> NewChannelMemberStateArgs::Run(CallContext&) { return NotBuiltYet("NewChannelMemberState"); }
Result<nlohmann::json> DeleteChannelArgs::Run(CallContext&) { return NotBuiltYet("DeleteChannel"); }
Result<nlohmann::json> RotateChannelSessionKeyArgs::Run(CallContext&) { return NotBuiltYet("RotateChannelSessionKey"); }
Result<nlohmann::json> SetChannelRetentionPolicyArgs::Run(CallContext&) { return NotBuiltYet("SetChannelRetentionPolicy"); }
Result<nlohmann::json> SendMessageArgs::Run(CallContext&) { return NotBuiltYet("SendMessage"); }
Result<nlohmann::json> SendMessageWithNotificationArgs::Run(CallContext&) { return NotBuiltYet("SendMessageWithNotification"); }
Result<nlohmann::json> MarkMessagesDeletedArgs::Run(CallContext&) { return NotBuiltYet("MarkMessagesDeleted"); }
Result<nlohmann::json> SetChannelReadHWMArgs::Run(CallContext&) { return NotBuiltYet("SetChannelReadHWM"); }
Result<nlohmann::json> GetChannelReadHWMArgs::Run(CallContext&) { return NotBuiltYet("GetChannelReadHWM"); }
Result<nlohmann::json> GetUnreadCountArgs::Run(CallContext&) { return NotBuiltYet("GetUnreadCount"); }
Result<nlohmann::json> NewAttachmentArgs::Run(CallContext&) { return NotBuiltYet("NewAttachment"); }
Result<nlohmann::json> NewAttachmentBytesArgs::Run(CallContext&) { return NotBuiltYet("NewAttachmentBytes"); }
Result<nlohmann::json> StartAttachmentDownloadArgs::Run(CallContext&) { return NotBuiltYet("StartAttachmentDownload"); }
Result<nlohmann::json> CancelAttachmentDownloadArgs::Run(CallContext&) { return NotBuiltYet("CancelAttachmentDownload"); }
Result<nlohmann::json> CancelAttachmentUploadArgs::Run(CallContext&) { return NotBuiltYet("CancelAttachmentUpload"); }
Result<nlohmann::json> EnumeratePendingAttachmentTransfersArgs::Run(CallContext&) { return NotBuiltYet("EnumeratePendingAttachmentTransfers"); }
Result<nlohmann::json> StoredAttachmentPathArgs::Run(CallContext&) { return NotBuiltYet("StoredAttachmentPath"); }
Result<nlohmann::json> UpdateAttachmentPathArgs::Run(CallContext&) { return NotBuiltYet("UpdateAttachmentPath"); }
Result<nlohmann::json> VerifyAttachmentDownloadArgs::Run(CallContext&) { return NotBuiltYet("VerifyAttachmentDownload"); }
Result<nlohmann::json> SearchArgs::Run(CallContext&) { return NotBuiltYet("Search"); }
Result<nlohmann::json> StartSearchArgs::Run(CallContext&) { return NotBuiltYet("StartSearch"); }
Result<nlohmann::json> PollSearchArgs::Run(CallContext&) { return NotBuiltYet("PollSearch"); }
Result<nlohmann::json> DestroySearchArgs::Run(CallContext&) { return NotBuiltYet("DestroySearch"); }
Result<nlohmann::json> SearchMessageResultsArgs::Run(CallContext&) { return NotBuiltYet("SearchMessageResults"); }
Result<nlohmann::json> SearchMessageContextArgs::Run(CallContext&) { return NotBuiltYet("SearchMessageContext"); }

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
  table.Add<NewOrgArgs>("NewOrg");
  table.Add<NewOrgJoinRequestArgs>("NewOrgJoinRequest");
  table.Add<OrgAddMemberArgs>("OrgAddMember");
  table.Add<NewOrgMemberStateArgs>("NewOrgMemberState");
  table.Add<SetOrgMemberStateArgs>("SetOrgMemberState");
  table.Add<OrgPreferencesArgs>("OrgPreferences");
  table.Add<SetOrgPreferencesArgs>("SetOrgPreferences");
  table.Add<NewAutoAddToChannelsPrefArgs>("NewAutoAddToChannelsPref");
  table.Add<AutoAddToChannelsPrefArgs>("AutoAddToChannelsPref");
  table.Add<NewChannelArgs>("NewChannel");
  table.Add<NewDirectConversationArgs>("NewDirectConversation");
  table.Add<GetChannelArgs>("GetChannel");
  table.Add<ChannelAddMemberArgs>("ChannelAddMember");
  table.Add<NewChannelMemberStateArgs>("NewChannelMemberState");
  table.Add<DeleteChannelArgs>("DeleteChannel");
  table.Add<RotateChannelSessionKeyArgs>("RotateChannelSessionKey");
  table.Add<SetChannelRetentionPolicyArgs>("SetChannelRetentionPolicy");
  table.Add<SendMessageArgs>("SendMessage");
  table.Add<SendMessageWithNotificationArgs>("SendMessageWithNotification");
  table.Add<MarkMessagesDeletedArgs>("MarkMessagesDeleted");
  table.Add<SetChannelReadHWMArgs>("SetChannelReadHWM");
  table.Add<GetChannelReadHWMArgs>("GetChannelReadHWM");
  table.Add<GetUnreadCountArgs>("GetUnreadCount");
  table.Add<NewAttachmentArgs>("NewAttachment");
  table.Add<NewAttachmentBytesArgs>("NewAttachmentBytes");
  table.Add<StartAttachmentDownloadArgs>("StartAttachmentDownload");
  table.Add<CancelAttachmentDownloadArgs>("CancelAttachmentDownload");
  table.Add<CancelAttachmentUploadArgs>("CancelAttachmentUpload");
  table.Add<EnumeratePendingAttachmentTransfersArgs>("EnumeratePendingAttachmentTransfers");
  table.Add<StoredAttachmentPathArgs>("StoredAttachmentPath");
  table.Add<UpdateAttachmentPathArgs>("UpdateAttachmentPath");
  table.Add<VerifyAttachmentDownloadArgs>("VerifyAttachmentDownload");
  table.Add<SearchArgs>("Search");
  table.Add<StartSearchArgs>("StartSearch");
  table.Add<PollSearchArgs>("PollSearch");
  table.Add<DestroySearchArgs>("DestroySearch");
  table.Add<SearchMessageResultsArgs>("SearchMessageResults");
  table.Add<SearchMessageContextArgs>("SearchMessageContext");
}

}  // namespace quor::glue
