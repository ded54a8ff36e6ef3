// The operations whose subsystems are not built yet: each answers "<operation>: not built
// yet" (Search gives no hits).

#include "quorapp/app_impl.h"
#include "quorlib/quorlog/log.h"

namespace quor::quorapp {

namespace {

// Makes a new Error on each call, so two failures of one operation are not equal under `==`,
// unlike the shared values in quorapperr. The name is copied into a std::string because the
// concatenation needs a string on its left. For "ChangePassword" the text is "ChangePassword: not
// built yet".
Error NotBuilt(std::string_view name) {
  return Error::New(std::string(name) + ": not built yet");
}

}  // namespace


// The parameter is unnamed because nothing reads it: the secret is neither checked nor copied, and
// the error returns before any local or network work.
Result<void> quorAppImpl::ChangePassword(const util::SecretBytes&) {
  return Fail(NotBuilt("ChangePassword"));
}

Result<void> quorAppImpl::ChangeUsername(const std::string&, const util::SecretBytes&, const std::string&) {
  return Fail(NotBuilt("ChangeUsername"));
}

// The error takes the place of the channel, so a caller must test the Result before waiting on a
// NotifyChan; no notification follows.
Result<NotifyChan> quorAppImpl::CreateLDAPDevice(const apptypes::AccountIdentifier&, const std::string&, const util::SecretBytes&, const std::string&, const std::string&, const std::string&) {
  return Fail(NotBuilt("CreateLDAPDevice"));
}

// Nothing is created before the failure, so a caller has no partial account to clean up, and
// neither secret is read.
Result<CreatedDMAccount> quorAppImpl::CreateLocalDMAccount(const apptypes::AccountIdentifier&, const std::string&, const Bytes&, const std::string&, const util::SecretBytes&, const std::string&, const std::string&, const std::string&, const util::SecretBytes&) {
  return Fail(NotBuilt("CreateLocalDMAccount"));
}





// An error and not an empty RowList, so a caller can tell this answer from a channel that has no
// messages.
Result<RowList<client_backend::MessageRow>> quorAppImpl::EnumerateMessages(const Bytes&, const Bytes&, const StringMap&) {
  return Fail(NotBuilt("EnumerateMessages"));
}





Result<RowList<client_backend::Row>> quorAppImpl::EnumeratePeerAccounts() {
  return Fail(NotBuilt("EnumeratePeerAccounts"));
}

Result<RowList<client_backend::AccountKeyRingRow>> quorAppImpl::EnumeratePeerKeyRings() {
  return Fail(NotBuilt("EnumeratePeerKeyRings"));
}

Result<RowList<client_backend::PeerKeyRingVerificationRow>> quorAppImpl::EnumeratePeerVerifications(const Bytes&) {
  return Fail(NotBuilt("EnumeratePeerVerifications"));
}

Result<RowList<client_backend::ProfileRow>> quorAppImpl::EnumerateProfiles(const std::string&) {
  return Fail(NotBuilt("EnumerateProfiles"));
}

Result<void> quorAppImpl::FetchLDAPPublicKey(const apptypes::AccountIdentifier&, const Bytes&) {
  return Fail(NotBuilt("FetchLDAPPublicKey"));
}

// A caller that tests the Result first never reaches the shared_ptr; the failure is not expressed
// as a null row.
Result<std::shared_ptr<client_backend::AccountRow>> quorAppImpl::GetAccountFromID(const Bytes&) {
  return Fail(NotBuilt("GetAccountFromID"));
}


Result<std::shared_ptr<client_backend::ChannelNameRow>> quorAppImpl::GetChannelName(const Bytes&) {
  return Fail(NotBuilt("GetChannelName"));
}

Result<std::shared_ptr<client_backend::ChannelHWMRow>> quorAppImpl::GetChannelReadHWM(const Bytes&, const Bytes&) {
  return Fail(NotBuilt("GetChannelReadHWM"));
}

Result<std::string> quorAppImpl::GetDomainClaimLink(const Bytes&) {
  return Fail(NotBuilt("GetDomainClaimLink"));
}


Result<std::shared_ptr<client_backend::AccountRow>> quorAppImpl::GetPeerAccountDataFromEmail(const std::string&) {
  return Fail(NotBuilt("GetPeerAccountDataFromEmail"));
}

// The uint64_t is not examined, so zero and the largest value give the same error, and no
// PeerProfiles value is made.
Result<PeerProfiles> quorAppImpl::GetPeerProfiles(const std::string&, uint64_t) {
  return Fail(NotBuilt("GetPeerProfiles"));
}

Result<Bytes> quorAppImpl::GetProfile(const std::string&) {
  return Fail(NotBuilt("GetProfile"));
}

Result<std::string> quorAppImpl::GetSetupLDAPLink(const Bytes&) {
  return Fail(NotBuilt("GetSetupLDAPLink"));
}

// Gives an error and no count, which a caller must not turn into 0, since that would read as
// nothing unread.
Result<int> quorAppImpl::GetUnreadCount(const Bytes&, const Bytes&) {
  return Fail(NotBuilt("GetUnreadCount"));
}

Result<Bytes> quorAppImpl::GetUserProfile(const Bytes&, const std::string&) {
  return Fail(NotBuilt("GetUserProfile"));
}

Result<void> quorAppImpl::LDAPBindResponse(const apptypes::AccountIdentifier&, const std::string&, const util::SecretBytes&) {
  return Fail(NotBuilt("LDAPBindResponse"));
}

Result<util::SecretBytes> quorAppImpl::LinkLDAPAccount(const apptypes::AccountIdentifier&, const std::string&, const util::SecretBytes&) {
  return Fail(NotBuilt("LinkLDAPAccount"));
}

Result<void> quorAppImpl::LinkToLDAP(const util::SecretBytes&) {
  return Fail(NotBuilt("LinkToLDAP"));
}

// The list of ids is not looked at, so an empty list fails in the same way as a filled one, and no
// message is marked.
Result<void> quorAppImpl::MarkMessagesDeleted(const Bytes&, const Bytes&, const std::vector<Bytes>&) {
  return Fail(NotBuilt("MarkMessagesDeleted"));
}

Result<std::string> quorAppImpl::NewAttachment(const Bytes&, const std::string&) {
  return Fail(NotBuilt("NewAttachment"));
}

// Fails under its own name, so a log or message tells it apart from NewAttachment; the bytes
// passed in are not kept.
Result<std::string> quorAppImpl::NewAttachmentBytes(const Bytes&, const Bytes&) {
  return Fail(NotBuilt("NewAttachmentBytes"));
}



// Two yes-or-no answers are nested here: testing the Result tells whether there is an answer, the
// bool inside would be the answer. This failure is not a "false" comparison.
Result<bool> quorAppImpl::PeerVerificationHash(const std::string&, const Bytes&, const Bytes&) {
  return Fail(NotBuilt("PeerVerificationHash"));
}


// The return type has no room for an error, so the error text goes to the log and the caller gets
// an empty list. To the caller that looks the same as a search without matches; only the log line
// tells them apart.
RowList<client_backend::MessageRow> quorAppImpl::Search(const Bytes&, const Bytes&, const std::string&) {
  quorlog::Logf("error: Error at search: %s", NotBuilt("Search").c_str());
  return {};
}



// The json pointer is not dereferenced, so null and non-null give the same error. Nothing is
// queued or sent, and there is no SentMessage to track.
Result<SentMessage> quorAppImpl::SendMessage(const Bytes&, const Bytes&, const std::string&, const nlohmann::json*, const std::vector<apptypes::LabeledAttachmentPubID>&, const std::vector<Bytes>&) {
  return Fail(NotBuilt("SendMessage"));
}

Result<void> quorAppImpl::SetAccountLock(const apptypes::AccountIdentifier&, int64_t) {
  return Fail(NotBuilt("SetAccountLock"));
}

Result<void> quorAppImpl::SetAccountPreferences(const StringMap&, const std::vector<std::string>&) {
  return Fail(NotBuilt("SetAccountPreferences"));
}

Result<void> quorAppImpl::SetChannelReadHWM(const Bytes&, const Bytes&, const Bytes&) {
  return Fail(NotBuilt("SetChannelReadHWM"));
}

// Neither int32_t is range-checked: zero, negative and positive numbers all end in the same error,
// and no policy changes.
Result<void> quorAppImpl::SetChannelRetentionPolicy(const Bytes&, const Bytes&, int32_t, int32_t) {
  return Fail(NotBuilt("SetChannelRetentionPolicy"));
}

// The bool is not read, so true and false fail alike and the device's stored state stays as it
// was.
Result<void> quorAppImpl::SetDeviceAuthorized(const Bytes&, bool) {
  return Fail(NotBuilt("SetDeviceAuthorized"));
}

Result<void> quorAppImpl::SetDeviceName(const std::string&) {
  return Fail(NotBuilt("SetDeviceName"));
}

Result<void> quorAppImpl::SetDeviceNotifyToken(const std::string&) {
  return Fail(NotBuilt("SetDeviceNotifyToken"));
}

Result<void> quorAppImpl::SetProfile(const std::string&, const Bytes&) {
  return Fail(NotBuilt("SetProfile"));
}

Result<LDAPAccountSetup> quorAppImpl::SetupLDAPAccount(const apptypes::AccountIdentifier&, const std::string&, const Bytes&) {
  return Fail(NotBuilt("SetupLDAPAccount"));
}


Result<std::string> quorAppImpl::StoredAttachmentPath(const Bytes&, const Bytes&) {
  return Fail(NotBuilt("StoredAttachmentPath"));
}

Result<void> quorAppImpl::UntrustLDAPPublicKey(const apptypes::AccountIdentifier&) {
  return Fail(NotBuilt("UntrustLDAPPublicKey"));
}

Result<void> quorAppImpl::UpdateAttachmentPath(const Bytes&, const std::string&) {
  return Fail(NotBuilt("UpdateAttachmentPath"));
}

// Takes no input and reads no state, so repeating the call cannot change the outcome: an error,
// not empty Bytes.
Result<Bytes> quorAppImpl::VerificationHash() {
  return Fail(NotBuilt("VerificationHash"));
}

// Records nothing, so a caller must not treat the peer's key ring as verified after this call.
Result<void> quorAppImpl::VerifyPeerKeyRing(const Bytes&, const Bytes&, const std::string&) {
  return Fail(NotBuilt("VerifyPeerKeyRing"));
}

}  // namespace quor::quorapp
