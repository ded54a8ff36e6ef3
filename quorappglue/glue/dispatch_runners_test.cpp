// The method table holds exactly the methods of the front end, each with the fields its
// record lists, in order and with their types.

#include "quorappglue/glue/dispatch_runners.h"

#include <gtest/gtest.h>

#include <map>

namespace quor::glue {
namespace {

using FieldList = std::vector<std::pair<std::string, std::string>>;

// The entries may stand in any order, because the map sorts them by name, but the fields inside an
// entry are a vector and must stand in the order the table reports. Types are compared as plain
// text, so "map[string]interface {}" needs its space. Spelling counts too: Search takes "OrgID"
// while SearchMessageResults takes "OrgId". SessionID comes first wherever a method takes it;
// BuildNumber, Config, NewSession, EnumerateLocalAccounts, DetectLinkTag and
// EncodeKestivonCodeSymbols do without it. Config's fields are all strings, even QuorUseTLS and
// QuorUpdateCheckIntervalSecs.
const std::map<std::string, FieldList> kExpected = {
      {"BuildNumber", {}},
      {"Config", {{"QuorServHost", "string"}, {"QuorServPort", "string"}, {"QuorLocalDatabaseDir", "string"}, {"QuorLocalSchemaDir", "string"}, {"QuorLocalAttachmentDir", "string"}, {"QuorUseTLS", "string"}, {"QuorCurrentVersion", "string"}, {"QuorUpdateCheckIntervalSecs", "string"}, {"QuorUpdateSignPublicKey", "string"}, {"QuorReleaseChannel", "string"}}},
      {"NewSession", {}},
      {"EnumerateLocalAccounts", {}},
      {"Close", {{"SessionID", "int64"}}},
      {"WaitForNotification", {{"SessionID", "int64"}}},
      {"DetectLinkTag", {{"Url", "string"}}},
      {"EncodeKestivonCodeSymbols", {{"Data", "[]uint8"}}},
      {"EnumerateOrgs", {{"SessionID", "int64"}}},
      {"EnumerateOrgMembers", {{"SessionID", "int64"}, {"OrgID", "string"}}},
      {"EnumerateOrgMemberHistory", {{"SessionID", "int64"}, {"OrgID", "string"}}},
      {"EnumerateOrgJoinRequests", {{"SessionID", "int64"}, {"OrgID", "string"}}},
      {"EnumerateChannels", {{"SessionID", "int64"}, {"OrgID", "string"}}},
      {"EnumerateChannelMembers", {{"SessionID", "int64"}, {"ChannelID", "string"}}},
      {"EnumerateChannelMemberHistory", {{"SessionID", "int64"}, {"ChannelID", "string"}}},
      {"EnumerateMessages", {{"SessionID", "int64"}, {"OrgID", "string"}, {"ChannelID", "string"}, {"Filters", "map[string]string"}}},
      {"EnumeratePeerAccounts", {{"SessionID", "int64"}}},
      {"EnumeratePeerVerifications", {{"SessionID", "int64"}, {"PeerAccountID", "string"}}},
      {"EnumerateProfiles", {{"SessionID", "int64"}, {"Item", "string"}}},
      {"EnumerateIntegrationProfiles", {{"SessionID", "int64"}}},
      {"CurrentState", {{"SessionID", "int64"}, {"Stage", "int64"}}},
      {"CreateAccount", {{"SessionID", "int64"}, {"Username", "string"}, {"ServerURI", "string"}, {"PhoneNumber", "string"}, {"TotpVerifier", "string"}, {"DeviceName", "string"}, {"Password", "string"}, {"Platform", "string"}, {"OSRelease", "string"}, {"NotifyToken", "string"}, {"EmailConfirmCode", "string"}}},
      {"CreateDMAccount", {{"SessionID", "int64"}, {"Username", "string"}, {"ServerURI", "string"}, {"PhoneNumber", "string"}, {"TotpVerifier", "string"}, {"DeviceName", "string"}, {"Password", "string"}, {"Platform", "string"}, {"OSRelease", "string"}, {"NotifyToken", "string"}, {"DMK", "string"}}},
      {"CreateDevice", {{"SessionID", "int64"}, {"Username", "string"}, {"ServerURI", "string"}, {"DeviceName", "string"}, {"Password", "string"}, {"Platform", "string"}, {"OSRelease", "string"}, {"NotifyToken", "string"}}},
      {"CreateLDAPDevice", {{"SessionID", "int64"}, {"Username", "string"}, {"ServerURI", "string"}, {"DeviceName", "string"}, {"LDAPPassword", "string"}, {"Platform", "string"}, {"OSRelease", "string"}, {"NotifyToken", "string"}}},
      {"CreateDeviceFromD2D", {{"SessionID", "int64"}, {"RendezvousID", "string"}, {"DeviceName", "string"}, {"Password", "string"}, {"Platform", "string"}, {"OSRelease", "string"}, {"NotifyToken", "string"}}},
      {"StartUp", {{"SessionID", "int64"}, {"Username", "string"}, {"ServerURI", "string"}}},
      {"StartD2DRendezvous", {{"SessionID", "int64"}}},
      {"ProvisionNewDevice", {{"SessionID", "int64"}}},
      {"CancelRendezvous", {{"SessionID", "int64"}}},
      {"AccountId", {{"SessionID", "int64"}}},
      {"DeviceId", {{"SessionID", "int64"}}},
      {"Identifier", {{"SessionID", "int64"}}},
      {"GetDevices", {{"SessionID", "int64"}}},
      {"AccountPreferences", {{"SessionID", "int64"}}},
      {"Pause", {{"SessionID", "int64"}}},
      {"Resume", {{"SessionID", "int64"}}},
      {"Ping", {{"SessionID", "int64"}}},
      {"ChangePassword", {{"SessionID", "int64"}, {"NewPassword", "string"}}},
      {"ChangeUsername", {{"SessionID", "int64"}, {"Username", "string"}, {"Password", "string"}, {"EmailConfirmCode", "string"}}},
      {"ConfirmEmail", {{"SessionID", "int64"}, {"Username", "string"}, {"ServerURI", "string"}}},
      {"SetDeviceAuthorized", {{"SessionID", "int64"}, {"DeviceID", "string"}, {"Authorized", "bool"}}},
      {"SetDeviceName", {{"SessionID", "int64"}, {"Name", "string"}}},
      {"SetDeviceNotifyToken", {{"SessionID", "int64"}, {"Token", "string"}}},
      {"GetProfile", {{"SessionID", "int64"}, {"Item", "string"}}},
      {"GetUserProfile", {{"SessionID", "int64"}, {"AccountID", "string"}, {"Item", "string"}}},
      {"SetProfile", {{"SessionID", "int64"}, {"Item", "string"}, {"Content", "string"}}},
      {"SetAccountPreferences", {{"SessionID", "int64"}, {"Preferences", "map[string]string"}, {"ClearPreferences", "[]string"}}},
      {"IsMutedByPreferences", {{"SessionID", "int64"}, {"OrgID", "string"}, {"ChannelID", "string"}, {"SenderID", "string"}}},
      {"SetAccountLock", {{"SessionID", "int64"}, {"Username", "string"}, {"ServerURI", "string"}, {"LockType", "int64"}}},
      {"KeyRingFingerprint", {{"SessionID", "int64"}}},
      {"VerificationHash", {{"SessionID", "int64"}}},
      {"PeerData", {{"SessionID", "int64"}}},
      {"LDAPed", {{"SessionID", "int64"}}},
      {"PeerVerificationHash", {{"SessionID", "int64"}, {"PeerUsername", "string"}, {"Fingerprint", "string"}, {"ProvidedHash", "string"}}},
      {"VerifyPeerKeyRing", {{"SessionID", "int64"}, {"PeerUsername", "string"}, {"PeerAccountID", "string"}, {"PeerKeyRingID", "string"}, {"VerificationMethod", "string"}}},
      {"GetPeer", {{"SessionID", "int64"}, {"PeerUsername", "string"}}},
      {"GetPeerFromID", {{"SessionID", "int64"}, {"PeerID", "string"}}},
      {"FetchPeer", {{"SessionID", "int64"}, {"PeerUsername", "string"}}},
      {"GetPeerProfiles", {{"SessionID", "int64"}, {"Item", "string"}, {"Since", "int64"}}},
      {"FetchLDAPPublicKey", {{"SessionID", "int64"}, {"Username", "string"}, {"ServerURI", "string"}, {"Fingerprint", "string"}}},
      {"UntrustLDAPPublicKey", {{"SessionID", "int64"}, {"Username", "string"}, {"ServerURI", "string"}}},
      {"LinkToLDAP", {{"SessionID", "int64"}, {"LDAPPassword", "string"}}},
      {"LDAPBindResponse", {{"SessionID", "int64"}, {"Username", "string"}, {"ServerURI", "string"}, {"SecureExchangeToken", "string"}, {"Level2Secret", "string"}}},
      {"LinkLDAPAccount", {{"SessionID", "int64"}, {"Username", "string"}, {"ServerURI", "string"}, {"SecureExchangeToken", "string"}, {"Level2Secret", "string"}}},
      {"SetupLDAPAccount", {{"SessionID", "int64"}, {"Username", "string"}, {"ServerURI", "string"}, {"PhoneNumber", "string"}, {"TotpVerifier", "string"}}},
      {"GetSetupLDAPLink", {{"SessionID", "int64"}, {"OrgID", "string"}}},
      {"GetDomainClaimLink", {{"SessionID", "int64"}, {"OrgID", "string"}}},
      {"NewOrg", {{"SessionID", "int64"}, {"Discoverable", "bool"}, {"Name", "string"}}},
      {"NewOrgJoinRequest", {{"SessionID", "int64"}, {"OrgID", "string"}}},
      {"OrgAddMember", {{"SessionID", "int64"}, {"OrgID", "string"}, {"MemberAccountID", "string"}, {"MemberState", "string"}}},
      {"NewOrgMemberState", {{"SessionID", "int64"}, {"OrgID", "string"}, {"MemberAccountID", "string"}, {"MemberState", "string"}}},
      {"SetOrgMemberState", {{"SessionID", "int64"}, {"OrgID", "string"}, {"MemberAccountID", "string"}, {"MemberState", "string"}}},
      {"OrgPreferences", {{"SessionID", "int64"}, {"OrgID", "string"}}},
      {"SetOrgPreferences", {{"SessionID", "int64"}, {"OrgID", "string"}, {"Preferences", "map[string]string"}, {"ClearPreferences", "[]string"}}},
      {"NewAutoAddToChannelsPref", {{"SessionID", "int64"}, {"OrgHashID", "string"}, {"ChannelHashIDs", "[]string"}}},
      {"AutoAddToChannelsPref", {{"SessionID", "int64"}, {"Data", "string"}}},
      {"NewChannel", {{"SessionID", "int64"}, {"OrgID", "string"}, {"Name", "string"}}},
      {"NewDirectConversation", {{"SessionID", "int64"}, {"OrgID", "string"}, {"MemberID", "string"}}},
      {"GetChannel", {{"SessionID", "int64"}, {"ChannelID", "string"}}},
      {"ChannelAddMember", {{"SessionID", "int64"}, {"OrgID", "string"}, {"ChannelID", "string"}, {"MemberAccountID", "string"}, {"MemberState", "string"}}},
      {"NewChannelMemberState", {{"SessionID", "int64"}, {"OrgID", "string"}, {"ChannelID", "string"}, {"MemberAccountID", "string"}, {"MemberState", "string"}}},
      {"DeleteChannel", {{"SessionID", "int64"}, {"OrgID", "string"}, {"ChannelID", "string"}}},
      {"RotateChannelSessionKey", {{"SessionID", "int64"}, {"OrgID", "string"}, {"ChannelID", "string"}}},
      {"SetChannelRetentionPolicy", {{"SessionID", "int64"}, {"OrgID", "string"}, {"ChannelID", "string"}, {"MaxDays", "int32"}, {"MaxMessages", "int32"}}},
      {"SendMessage", {{"SessionID", "int64"}, {"OrgID", "string"}, {"ChannelID", "string"}, {"Text", "string"}, {"OtherData", "map[string]interface {}"}, {"Attachments", "[]Attachment"}}},
      {"SendMessageWithNotification", {{"SessionID", "int64"}, {"OrgID", "string"}, {"ChannelID", "string"}, {"Text", "string"}, {"OtherData", "map[string]interface {}"}, {"PushNotifyAccountIDs", "[]string"}}},
      {"MarkMessagesDeleted", {{"SessionID", "int64"}, {"OrgID", "string"}, {"ChannelID", "string"}, {"Messages", "[]string"}}},
      {"SetChannelReadHWM", {{"SessionID", "int64"}, {"OrgID", "string"}, {"ChannelID", "string"}, {"MessageID", "string"}}},
      {"GetChannelReadHWM", {{"SessionID", "int64"}, {"OrgID", "string"}, {"ChannelID", "string"}}},
      {"GetUnreadCount", {{"SessionID", "int64"}, {"OrgID", "string"}, {"ChannelID", "string"}}},
      {"NewAttachment", {{"SessionID", "int64"}, {"OrgID", "string"}, {"FilePath", "string"}}},
      {"NewAttachmentBytes", {{"SessionID", "int64"}, {"OrgID", "string"}, {"Bytes", "string"}}},
      {"StartAttachmentDownload", {{"SessionID", "int64"}, {"OrgID", "string"}, {"AttachmentID", "string"}, {"ChannelID", "string"}, {"MessageID", "string"}}},
      {"CancelAttachmentDownload", {{"SessionID", "int64"}, {"AttachmentID", "string"}}},
      {"CancelAttachmentUpload", {{"SessionID", "int64"}, {"AttachmentID", "string"}}},
      {"EnumeratePendingAttachmentTransfers", {{"SessionID", "int64"}}},
      {"StoredAttachmentPath", {{"SessionID", "int64"}, {"OrgID", "string"}, {"AttachmentID", "string"}}},
      {"UpdateAttachmentPath", {{"SessionID", "int64"}, {"AttachmentID", "string"}, {"NewPath", "string"}}},
      {"VerifyAttachmentDownload", {{"SessionID", "int64"}, {"OrgID", "string"}, {"AttachmentID", "string"}}},
      {"Search", {{"SessionID", "int64"}, {"OrgID", "string"}, {"ChannelID", "string"}, {"Search", "string"}}},
      {"StartSearch", {{"SessionID", "int64"}, {"Id", "string"}, {"Url", "string"}, {"Options", "SearchOptions"}}},
      {"PollSearch", {{"SessionID", "int64"}, {"Id", "string"}}},
      {"DestroySearch", {{"SessionID", "int64"}, {"Id", "string"}}},
      {"SearchMessageResults", {{"SessionID", "int64"}, {"Id", "string"}, {"OrgId", "string"}, {"ChannelId", "string"}, {"Start", "uint32"}, {"Stop", "uint32"}}},
      {"SearchMessageContext", {{"SessionID", "int64"}, {"Id", "string"}, {"ChannelId", "string"}, {"MessageId", "string"}, {"Before", "int64"}, {"After", "int64"}}},
};

// Compares in two passes: first the full list of names, then the fields of each name. A change to
// the front end's interface therefore has to be made twice, in the argument record or its
// registration and in kExpected. For example, a new method needs its Add call in one of the groups
// that dispatchRunners runs, an entry above and a count of 107 below; leaving out any one of the
// three makes this test fail.
TEST(DispatchRunners, TheTableHoldsEveryMethodWithItsFields) {
  // This is the same builder the process uses at its start, so a group whose registration call is
  // dropped from dispatchRunners shows up here as a run of missing names. No session, application
  // object or listener is needed, since the test reads only names and field descriptions and runs
  // no method.
  const MethodTable table = dispatchRunners();
  // Checks the expected list itself, not the table. A std::map keeps the first of two entries with
  // the same key and drops the second without a word, so a name pasted twice would otherwise
  // vanish unnoticed: 106 entries of which two share a name give a size of 105. ASSERT ends the
  // test at that point, because comparing the table with a faulty list would only produce
  // misleading failures.
  ASSERT_EQ(kExpected.size(), 106u);
  // Holds the names alone, so that one comparison covers both directions: a method the table lacks
  // and a method the table has but the list does not.
  std::vector<std::string> expected_names;
  // Walking the map yields the names in ascending byte order, whatever order they were written in
  // above; the fields are bound but not used in this pass.
  for (const auto& [name, fields] : kExpected) expected_names.push_back(name);
  // Equality of the two lists also fixes the order in which Names() reports: ascending by byte,
  // not by order of registration and not as a dictionary would sort. Capitals come before small
  // letters, so "LDAPBindResponse" stands before "LDAPed" ('B' is 0x42, 'e' is 0x65). An extra
  // method in the table fails here and only here, because the loop below asks just for names from
  // the expected list.
  EXPECT_EQ(table.Names(), expected_names);
  // Still runs when the name lists differ, since the check above is an EXPECT; one run then
  // reports the wrong names and the wrong fields together.
  for (const auto& [name, fields] : kExpected) {
    // The whole list of name and type pairs is compared at once, so a missing field, an extra one,
    // two swapped ones or a changed type all fail. GetPeerProfiles, for instance, must give
    // SessionID as int64, Item as string and Since as int64, in that order. The method's name is
    // added to the message because the two field lists alone would not tell which method is meant;
    // many methods share the single field SessionID.
    EXPECT_EQ(table.Fields(name), fields) << name;
  }
  // Lookup must respect case: "BuildNumber" is in the table, yet its lower-case form finds nothing
  // and gives a null pointer. A lookup that folded case would pass the other checks and fail only
  // here.
  EXPECT_EQ(table.Find("buildnumber"), nullptr);
}

}  // namespace
}  // namespace quor::glue
