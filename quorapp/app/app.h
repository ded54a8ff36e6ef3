#pragma once

// QuorApp: the operation surface of one application object, the only thing of the
// application layer that the RPC front sees. The RPC front makes one object per session
// with New and calls nothing else.
//
// An object is made without an account; StartUp (or an account or device creation) opens
// one, after which the operations that need an account can run. Until then they fail with
// "<operation> failed: no account is open" (the identity getters give their empty values;
// Pause and Resume log a warning and change nothing). One object opens at most one
// account: a second opening fails with "<operation> failed: an account is already open".
//
// Every operation runs on the caller's task and may be called from several tasks at once.
// Operations that read the store or change server state run as requests of the account's
// dispatcher and wait, without a time limit, for their one reply or for the object's halt
// (then quorapperr::Halting).
// Error texts travel unchanged to the front end.

#include "quorapp/client_backend/rows/rows.h"
#include "quorapp/client_backend/txmanager/notify_info.h"
#include "quorapp/search/search_types.h"
#include "quorapp/types/account_identifier.h"
#include "quorapp/types/app_records.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quor::storage {
class AccountSecretStorage;
}  // namespace quor::storage

namespace quor::quorapp {

// The notification queue of an opened account (capacity without limit, never closed). The
// RPC front is its only reader; every item is received once.
using NotifyChan = std::shared_ptr<client_backend::NotificationQueue>;

// Map of text to text: account and organisation preferences, message filters.
using StringMap = std::map<std::string, std::string>;

template <class T>
using RowList = std::vector<std::shared_ptr<T>>;

// The result of CreateLocalDMAccount.
struct CreatedDMAccount {
  NotifyChan Notify;
  apptypes::DMAData Data;
};

// The result of GetPeerProfiles: the rows and the newest creation time among them.
struct PeerProfiles {
  RowList<client_backend::ProfileRow> Profiles;
  uint64_t NewestCreationTime = 0;
};

// The result of NewOrgWithRow: the new organisation's id and, when the server accepted the
// organisation but the store refused its events, the row the store makes of it once the
// long poll stores them (null when the store took them: GetOrg reads the row).
struct NewOrgResult {
  Bytes Id;
  std::shared_ptr<client_backend::OrgRow> Unstored;
};

// The result of SendMessage: the new message's id and its server creation time (ms).
struct SentMessage {
  Bytes MessageID;
  uint64_t ServerCreationTime = 0;
};

// The result of SetupLDAPAccount: the generated password and the new account's level-2
// secret.
struct LDAPAccountSetup {
  util::SecretBytes Password;
  util::SecretBytes Level2Secret;
};

// The operations, in slot order (ascending by name). Ids are hash ids as byte strings; a
// state is one member-state letter.
class QuorApp {
 public:
  virtual ~QuorApp() = default;

  virtual Result<StringMap> AccountPreferences() = 0;
  virtual Bytes AccountPubID() = 0;
  virtual Result<std::vector<Bytes>> AutoAddToChannelsPref(const std::string& pref) = 0;
  virtual Result<void> CancelAttachmentDownload(const Bytes& attachment_id) = 0;
  virtual Result<void> CancelAttachmentUpload(const Bytes& attachment_id) = 0;
  virtual void CancelRendezvous() = 0;
  virtual Result<void> ChangePassword(const util::SecretBytes& new_password) = 0;
  virtual Result<void> ChangeUsername(const std::string& new_username,
                                      const util::SecretBytes& password,
                                      const std::string& email_confirm_code) = 0;
  virtual Result<void> ChannelAddMember(const Bytes& org_id, const Bytes& channel_id,
                                        const Bytes& member_account_id, uint8_t state) = 0;
  virtual Result<void> ConfirmEmail(const apptypes::AccountIdentifier& id) = 0;
  virtual Result<NotifyChan> CreateDeviceFromRendezvous(const Bytes& rendezvous_id,
                                                        const std::string& device_name,
                                                        const std::string& platform,
                                                        const std::string& os_release,
                                                        const std::string& notify_token) = 0;
  virtual Result<NotifyChan> CreateLDAPDevice(const apptypes::AccountIdentifier& id,
                                              const std::string& device_name,
                                              const util::SecretBytes& ldap_password,
                                              const std::string& platform,
                                              const std::string& os_release,
                                              const std::string& notify_token) = 0;
  virtual Result<NotifyChan> CreateLocalAccount(
      const apptypes::AccountIdentifier& id, const std::string& phone_number,
      const Bytes& totp_verifier, const std::string& device_name,
      const util::SecretBytes& password, const std::string& platform,
      const std::string& os_release, const std::string& notify_token,
      const std::string& email_confirm_code) = 0;
  virtual Result<CreatedDMAccount> CreateLocalDMAccount(
      const apptypes::AccountIdentifier& id, const std::string& phone_number,
      const Bytes& totp_verifier, const std::string& device_name,
      const util::SecretBytes& password, const std::string& platform,
      const std::string& os_release, const std::string& notify_token,
      const util::SecretBytes& dm_key) = 0;
  virtual Result<NotifyChan> CreateLocalDevice(const apptypes::AccountIdentifier& id,
                                               const std::string& device_name,
                                               const util::SecretBytes& password,
                                               const std::string& platform,
                                               const std::string& os_release,
                                               const std::string& notify_token) = 0;
  virtual Result<void> DeleteChannel(const Bytes& org_id, const Bytes& channel_id) = 0;
  virtual Result<void> DeleteOrg(const Bytes& org_id) = 0;
  virtual void DestroySearch(const std::string& search_id) = 0;
  virtual Bytes DevicePubID() = 0;
  virtual Result<RowList<client_backend::ChannelMemberEventRow>> EnumerateChannelMemberHistory(
      const Bytes& channel_id) = 0;
  virtual Result<RowList<client_backend::ChannelMemberEventRow>> EnumerateChannelMembers(
      const Bytes& channel_id) = 0;
  virtual Result<RowList<client_backend::ChannelRow>> EnumerateChannels(const Bytes& org_id) = 0;
  virtual Result<RowList<client_backend::IntegrationProfileRow>>
  EnumerateIntegrationProfiles() = 0;
  virtual std::vector<apptypes::AccountIdentifier> EnumerateLocalAccounts() = 0;
  virtual Result<RowList<client_backend::MessageRow>> EnumerateMessages(
      const Bytes& org_id, const Bytes& channel_id, const StringMap& filter) = 0;
  virtual Result<RowList<client_backend::OrgJoinRequestRow>> EnumerateOrgJoinRequests(
      const Bytes& org_id) = 0;
  virtual Result<RowList<client_backend::OrgMemberEventRow>> EnumerateOrgMemberHistory(
      const Bytes& org_id) = 0;
  virtual Result<RowList<client_backend::OrgMemberEventRow>> EnumerateOrgMembers(
      const Bytes& org_id) = 0;
  virtual Result<RowList<client_backend::OrgRow>> EnumerateOrgs() = 0;
  virtual Result<RowList<client_backend::Row>> EnumeratePeerAccounts() = 0;
  virtual Result<RowList<client_backend::AccountKeyRingRow>> EnumeratePeerKeyRings() = 0;
  virtual Result<RowList<client_backend::PeerKeyRingVerificationRow>>
  EnumeratePeerVerifications(const Bytes& account_id) = 0;
  // Uploads first, then downloads, each oldest first.
  virtual Result<RowList<client_backend::PendingAttachment>>
  EnumeratePendingAttachmentTransfers() = 0;
  virtual Result<RowList<client_backend::ProfileRow>> EnumerateProfiles(
      const std::string& item) = 0;
  virtual Result<void> FetchLDAPPublicKey(const apptypes::AccountIdentifier& id,
                                          const Bytes& key_ring_fingerprint) = 0;
  virtual Result<std::shared_ptr<client_backend::AccountRow>> GetAccountFromID(
      const Bytes& account_id) = 0;
  virtual Result<std::shared_ptr<client_backend::ChannelRow>> GetChannel(
      const Bytes& channel_id) = 0;
  virtual Result<std::shared_ptr<client_backend::ChannelNameRow>> GetChannelName(
      const Bytes& channel_id) = 0;
  virtual Result<std::shared_ptr<client_backend::ChannelHWMRow>> GetChannelReadHWM(
      const Bytes& org_id, const Bytes& channel_id) = 0;
  virtual Result<std::vector<apptypes::DeviceListPubData>> GetDevices() = 0;
  virtual Result<std::string> GetDomainClaimLink(const Bytes& org_id) = 0;
  virtual Result<std::shared_ptr<client_backend::OrgRow>> GetOrg(const Bytes& org_id) = 0;
  virtual Result<std::shared_ptr<client_backend::AccountRow>> GetPeerAccountDataFromEmail(
      const std::string& username) = 0;
  virtual Result<PeerProfiles> GetPeerProfiles(const std::string& item, uint64_t since) = 0;
  virtual Result<Bytes> GetProfile(const std::string& item) = 0;
  virtual Result<std::string> GetSetupLDAPLink(const Bytes& org_id) = 0;
  virtual Result<int> GetUnreadCount(const Bytes& org_id, const Bytes& channel_id) = 0;
  virtual Result<Bytes> GetUserProfile(const Bytes& account_id, const std::string& item) = 0;
  virtual apptypes::AccountIdentifier Identifier() = 0;
  virtual Result<bool> IsMutedByPreferences(const Bytes& org_id, const Bytes& channel_id,
                                            const Bytes& sender_id) = 0;
  virtual Bytes KeyRingFingerprint() = 0;
  virtual Bytes KeyRingPubID() = 0;
  virtual Result<void> LDAPBindResponse(const apptypes::AccountIdentifier& id,
                                        const std::string& secure_exchange_token,
                                        const util::SecretBytes& level2_secret) = 0;
  virtual bool LDAPed() = 0;
  // The new password of the linked account.
  virtual Result<util::SecretBytes> LinkLDAPAccount(const apptypes::AccountIdentifier& id,
                                                    const std::string& secure_exchange_token,
                                                    const util::SecretBytes& level2_secret) = 0;
  virtual Result<void> LinkToLDAP(const util::SecretBytes& ldap_password) = 0;
  virtual Result<void> MarkMessagesDeleted(const Bytes& org_id, const Bytes& channel_id,
                                           const std::vector<Bytes>& message_ids) = 0;
  // The attachment id as URL-safe base64 text with "=" fill.
  virtual Result<std::string> NewAttachment(const Bytes& org_id, const std::string& path) = 0;
  virtual Result<std::string> NewAttachmentBytes(const Bytes& org_id, const Bytes& content) = 0;
  virtual Result<Bytes> NewAutoAddToChannelsPref(const Bytes& org_id,
                                                 const std::vector<Bytes>& channel_ids) = 0;
  virtual Result<Bytes> NewChannel(const Bytes& org_id, const Bytes& parent_id,
                                   const std::string& name,
                                   const std::vector<Bytes>& member_account_ids,
                                   bool direct) = 0;
  virtual Result<void> NewChannelMemberState(const Bytes& org_id, const Bytes& channel_id,
                                             const Bytes& member_account_id, uint8_t state) = 0;
  virtual Result<Bytes> NewOrg(const std::string& name,
                               const std::vector<apptypes::OrgMemberEventRequest>& members) = 0;
  // NewOrg, answering also the unstored row of an organisation the store refused (see
  // NewOrgResult): for a caller that shows the new organisation at once.
  virtual Result<NewOrgResult> NewOrgWithRow(
      const std::string& name, const std::vector<apptypes::OrgMemberEventRequest>& members) = 0;
  virtual Result<void> NewOrgJoinRequest(const Bytes& org_id) = 0;
  virtual Result<void> NewOrgMemberState(const Bytes& org_id, const Bytes& member_account_id,
                                         uint8_t state) = 0;
  virtual Result<void> OrgAddMember(const Bytes& org_id, const Bytes& member_account_id,
                                    uint8_t state) = 0;
  virtual Result<StringMap> OrgPreferences(const Bytes& org_id) = 0;
  virtual void Pause() = 0;
  virtual Result<bool> PeerVerificationHash(const std::string& peer_username,
                                            const Bytes& peer_key_ring_fingerprint,
                                            const Bytes& provided_hash) = 0;
  virtual Result<void> Ping() = 0;
  virtual search::Overview PollSearch(const std::string& search_id) = 0;
  virtual Result<void> ProvisionNewDevice() = 0;
  virtual void Resume() = 0;
  virtual Result<void> RotateChannelSessionKey(const Bytes& org_id, const Bytes& channel_id) = 0;
  // Never fails: a failure is logged and gives an empty list.
  virtual RowList<client_backend::MessageRow> Search(const Bytes& org_id,
                                                     const Bytes& channel_id,
                                                     const std::string& text) = 0;
  virtual search::MessageContext SearchMessageContext(const std::string& search_id,
                                                      const std::string& channel_id,
                                                      const std::string& message_id,
                                                      int64_t before, int64_t after) = 0;
  virtual search::MessageResults SearchMessageResults(const std::string& search_id,
                                                      const std::string& org_id,
                                                      const std::string& channel_id,
                                                      search::SumT start, search::SumT stop) = 0;
  // `other_data` may be null (no other data).
  virtual Result<SentMessage> SendMessage(
      const Bytes& org_id, const Bytes& channel_id, const std::string& text,
      const nlohmann::json* other_data,
      const std::vector<apptypes::LabeledAttachmentPubID>& attachments,
      const std::vector<Bytes>& notify_account_ids) = 0;
  virtual Result<void> SetAccountLock(const apptypes::AccountIdentifier& id,
                                      int64_t lock_type) = 0;
  // `clear` absent (nullopt) travels as null, an empty list as [].
  virtual Result<void> SetAccountPreferences(
      const StringMap& set, const std::optional<std::vector<std::string>>& clear) = 0;
  virtual Result<void> SetChannelReadHWM(const Bytes& org_id, const Bytes& channel_id,
                                         const Bytes& message_id) = 0;
  virtual Result<void> SetChannelRetentionPolicy(const Bytes& org_id, const Bytes& channel_id,
                                                 int32_t max_days, int32_t max_messages) = 0;
  virtual Result<void> SetDeviceAuthorized(const Bytes& device_id, bool authorized) = 0;
  virtual Result<void> SetDeviceName(const std::string& device_name) = 0;
  virtual Result<void> SetDeviceNotifyToken(const std::string& notify_token) = 0;
  virtual Result<void> SetOrgMemberState(const Bytes& org_id,
                                         const std::vector<Bytes>& member_account_ids,
                                         uint8_t state) = 0;
  virtual Result<void> SetOrgPreferences(const Bytes& org_id, const StringMap& set,
                                         const std::vector<std::string>& clear) = 0;
  virtual Result<void> SetProfile(const std::string& item, const Bytes& content) = 0;
  virtual Result<LDAPAccountSetup> SetupLDAPAccount(const apptypes::AccountIdentifier& id,
                                                    const std::string& phone_number,
                                                    const Bytes& totp_verifier) = 0;
  virtual Result<void> StartAttachmentDownload(const Bytes& attachment_id, const Bytes& org_id,
                                               const Bytes& channel_id,
                                               const Bytes& message_id) = 0;
  // The rendezvous id.
  virtual Result<Bytes> StartD2DRendezvous() = 0;
  virtual search::Overview StartSearch(const std::string& search_id, const std::string& url,
                                       const search::SearchOptions& options) = 0;
  virtual Result<NotifyChan> StartUp(const apptypes::AccountIdentifier& id) = 0;
  virtual Result<void> Stop() = 0;
  virtual Result<std::string> StoredAttachmentPath(const Bytes& org_id,
                                                   const Bytes& attachment_id) = 0;
  virtual Result<void> UntrustLDAPPublicKey(const apptypes::AccountIdentifier& id) = 0;
  virtual Result<void> UpdateAttachmentPath(const Bytes& attachment_id,
                                            const std::string& new_name) = 0;
  virtual Result<Bytes> VerificationHash() = 0;
  virtual Result<void> VerifyPeerKeyRing(const Bytes& peer_account_id,
                                         const Bytes& peer_key_ring_id,
                                         const std::string& method) = 0;
};

// Makes an application object without an account (see New in app_impl): installs the test
// clock, prepares the platform ("Setup failed: %s"), starts the transporter's session loop
// ("transport.NewTransporter failed: %s") and scans the local accounts ("Error enumerating
// local accounts: %s"). Objects are independent of each other and are never destroyed by
// the RPC front; destroying one ends its tasks.
Result<std::shared_ptr<QuorApp>> New(std::shared_ptr<storage::AccountSecretStorage> storage);

// Set by the first update check that starts its task; the long-poll notifier reads it before
// asking for an immediate check. Process-wide; false at start.
bool AutoUpdatesEnabled();
// Sets what AutoUpdatesEnabled returns: the update check when it starts its task, tests.
void SetAutoUpdatesEnabled(bool enabled);

}  // namespace quor::quorapp
