#include "quorappglue/glue/pending_methods.h"

#include <nlohmann/json.hpp>

namespace quor::glue {

Result<nlohmann::json> EnumerateOrgsArgs::Run(CallContext&) { return NotBuiltYet("EnumerateOrgs"); }
Result<nlohmann::json> EnumerateOrgMembersArgs::Run(CallContext&) { return NotBuiltYet("EnumerateOrgMembers"); }
Result<nlohmann::json> EnumerateOrgMemberHistoryArgs::Run(CallContext&) { return NotBuiltYet("EnumerateOrgMemberHistory"); }
Result<nlohmann::json> OrgJoinRequestsArgs::Run(CallContext&) { return NotBuiltYet("EnumerateOrgJoinRequests"); }
Result<nlohmann::json> EnumerateChannelsArgs::Run(CallContext&) { return NotBuiltYet("EnumerateChannels"); }
Result<nlohmann::json> EnumerateChannelMembersArgs::Run(CallContext&) { return NotBuiltYet("EnumerateChannelMembers"); }
Result<nlohmann::json> EnumerateChannelMemberHistoryArgs::Run(CallContext&) { return NotBuiltYet("EnumerateChannelMemberHistory"); }
Result<nlohmann::json> EnumerateMessagesArgs::Run(CallContext&) { return NotBuiltYet("EnumerateMessages"); }
Result<nlohmann::json> EnumeratePeerAccountsArgs::Run(CallContext&) { return NotBuiltYet("EnumeratePeerAccounts"); }
Result<nlohmann::json> PeerVerificationsArgs::Run(CallContext&) { return NotBuiltYet("EnumeratePeerVerifications"); }
Result<nlohmann::json> EnumerateProfilesArgs::Run(CallContext&) { return NotBuiltYet("EnumerateProfiles"); }
Result<nlohmann::json> EnumerateIntegrationProfilesArgs::Run(CallContext&) { return NotBuiltYet("EnumerateIntegrationProfiles"); }
Result<nlohmann::json> CurrentStateArgs::Run(CallContext&) { return NotBuiltYet("CurrentState"); }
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
Result<nlohmann::json> KeyRingFingerprintArgs::Run(CallContext&) { return NotBuiltYet("KeyRingFingerprint"); }
Result<nlohmann::json> VerificationHashArgs::Run(CallContext&) { return NotBuiltYet("VerificationHash"); }
Result<nlohmann::json> PeerDataArgs::Run(CallContext&) { return NotBuiltYet("PeerData"); }
Result<nlohmann::json> LDAPedArgs::Run(CallContext&) { return NotBuiltYet("LDAPed"); }
Result<nlohmann::json> PeerVerificationHashArgs::Run(CallContext&) { return NotBuiltYet("PeerVerificationHash"); }
Result<nlohmann::json> VerifyPeerKeyRingArgs::Run(CallContext&) { return NotBuiltYet("VerifyPeerKeyRing"); }
Result<nlohmann::json> GetPeerArgs::Run(CallContext&) { return NotBuiltYet("GetPeer"); }
Result<nlohmann::json> GetPeerFromIDArgs::Run(CallContext&) { return NotBuiltYet("GetPeerFromID"); }
Result<nlohmann::json> FetchPeerArgs::Run(CallContext&) { return NotBuiltYet("FetchPeer"); }
Result<nlohmann::json> GetPeerProfilesArgs::Run(CallContext&) { return NotBuiltYet("GetPeerProfiles"); }
Result<nlohmann::json> FetchLDAPPublicKeyArgs::Run(CallContext&) { return NotBuiltYet("FetchLDAPPublicKey"); }
Result<nlohmann::json> UntrustLDAPPublicKeyArgs::Run(CallContext&) { return NotBuiltYet("UntrustLDAPPublicKey"); }
Result<nlohmann::json> LinkToLDAPArgs::Run(CallContext&) { return NotBuiltYet("LinkToLDAP"); }
Result<nlohmann::json> LDAPBindResponseArgs::Run(CallContext&) { return NotBuiltYet("LDAPBindResponse"); }
Result<nlohmann::json> LinkLDAPAccountArgs::Run(CallContext&) { return NotBuiltYet("LinkLDAPAccount"); }
Result<nlohmann::json> SetupLDAPAccountArgs::Run(CallContext&) { return NotBuiltYet("SetupLDAPAccount"); }
Result<nlohmann::json> GetSetupLDAPLinkArgs::Run(CallContext&) { return NotBuiltYet("GetSetupLDAPLink"); }
Result<nlohmann::json> GetDomainClaimLinkArgs::Run(CallContext&) { return NotBuiltYet("GetDomainClaimLink"); }

void AddPendingMethods(MethodTable& table) {
  table.Add<EnumerateOrgsArgs>("EnumerateOrgs");
  table.Add<EnumerateOrgMembersArgs>("EnumerateOrgMembers");
  table.Add<EnumerateOrgMemberHistoryArgs>("EnumerateOrgMemberHistory");
  table.Add<OrgJoinRequestsArgs>("EnumerateOrgJoinRequests");
  table.Add<EnumerateChannelsArgs>("EnumerateChannels");
  table.Add<EnumerateChannelMembersArgs>("EnumerateChannelMembers");
  table.Add<EnumerateChannelMemberHistoryArgs>("EnumerateChannelMemberHistory");
  table.Add<EnumerateMessagesArgs>("EnumerateMessages");
  table.Add<EnumeratePeerAccountsArgs>("EnumeratePeerAccounts");
  table.Add<PeerVerificationsArgs>("EnumeratePeerVerifications");
  table.Add<EnumerateProfilesArgs>("EnumerateProfiles");
  table.Add<EnumerateIntegrationProfilesArgs>("EnumerateIntegrationProfiles");
  table.Add<CurrentStateArgs>("CurrentState");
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
  table.Add<KeyRingFingerprintArgs>("KeyRingFingerprint");
  table.Add<VerificationHashArgs>("VerificationHash");
  table.Add<PeerDataArgs>("PeerData");
  table.Add<LDAPedArgs>("LDAPed");
  table.Add<PeerVerificationHashArgs>("PeerVerificationHash");
  table.Add<VerifyPeerKeyRingArgs>("VerifyPeerKeyRing");
  table.Add<GetPeerArgs>("GetPeer");
  table.Add<GetPeerFromIDArgs>("GetPeerFromID");
  table.Add<FetchPeerArgs>("FetchPeer");
  table.Add<GetPeerProfilesArgs>("GetPeerProfiles");
  table.Add<FetchLDAPPublicKeyArgs>("FetchLDAPPublicKey");
  table.Add<UntrustLDAPPublicKeyArgs>("UntrustLDAPPublicKey");
  table.Add<LinkToLDAPArgs>("LinkToLDAP");
  table.Add<LDAPBindResponseArgs>("LDAPBindResponse");
  table.Add<LinkLDAPAccountArgs>("LinkLDAPAccount");
  table.Add<SetupLDAPAccountArgs>("SetupLDAPAccount");
  table.Add<GetSetupLDAPLinkArgs>("GetSetupLDAPLink");
  table.Add<GetDomainClaimLinkArgs>("GetDomainClaimLink");
}

}  // namespace quor::glue
