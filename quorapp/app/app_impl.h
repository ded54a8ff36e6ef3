#pragma once

// quorAppImpl: the application object behind one RPC session (the QuorApp of app.h).
//
// From New on it owns a transporter whose session loop runs at once. An account opened on
// it (StartUp, or later an account or device creation) adds the account's store, its
// notification queue and sequencer, the dispatcher with the transfer managers, and the
// background tasks: the preference reactor, the update check, the long-poll notifier and
// the secure-exchange handler (ldap.h), and the diagnostic page when QUORAPP_PPROF_PORT is
// set.
//
// The operations are defined one area per source file (identity.cpp, startup.cpp,
// preferences.cpp, ping.cpp, devices.cpp, local_accounts.cpp, not_built.cpp); the request
// records and the shared steps of dispatcher operations are in requests.h and
// local_write.h.
//
// Locking: accountMu_ guards the fields of the open account, which the opening writes once
// and every operation reads (they copy what they need under it); statusLock_ serialises
// Pause and Resume; localAccountsMu_ guards localAccounts_; openingMu_ keeps two openings
// apart. No lock is held while waiting for a reply or a server request.

#include "quorapp/app/accounts/d2d.h"
#include "quorapp/app/accounts/local_accounts.h"
#include "quorapp/app/app.h"
#include "quorapp/app/expiring_cache.h"
#include "quorapp/app/store_refusals.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/dispatch/dispatcher.h"
#include "quorapp/download/download_manager.h"
#include "quorapp/quorapperr/quorapperr.h"
#include "quorapp/quorapphttp/transport/transporter.h"
#include "quorapp/search/search_manager.h"
#include "quorapp/seq/sequencer.h"
#include "quorapp/storage/storage.h"
#include "quorapp/updates/check.h"
#include "quorapp/upload/upload_manager.h"
#include "quorlib/chan/clock.h"
#include "quorlib/chan/handover.h"
#include "quorlib/chan/reply.h"
#include "quorlib/chan/signal.h"
#include "quorlib/chan/task_set.h"
#include "quorlib/events/bucket.h"
#include "quorlib/events/secure_exchange.h"
#include "quorlib/keypair/shared_key.h"
#include "quorlib/util/httputil.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quor::quorapp {

class AccountCreation;        // creation.h
class PendingAttachmentFile;  // attachments/attachment_dir.h

// The values of status.
enum quorAppStatusType : uint16_t { kStatusRunning = 1, kStatusPaused = 2 };


// What the secure-exchange handler receives from the long-poll notifier: a hand-over.
using SecureExchangeChan = std::shared_ptr<Handover<events::EventPartSecureExchange>>;

// A value of the forced update-check queue.
using ForceUpdateCheck = updates::ForceUpdateCheck;

// The lifetimes of the two directory caches.
inline constexpr std::chrono::seconds kSharedKeyLifetime{60};
inline constexpr std::chrono::seconds kSharedKeySweep{30};

class quorAppImpl final : public QuorApp {
 public:
  // New with the waits of the transporter, the dispatcher and the caches on `clock`. Tests
  // pass a manual clock; New passes the system clock.
  static Result<std::shared_ptr<quorAppImpl>> NewWithClock(
      std::shared_ptr<storage::AccountSecretStorage> storage, std::shared_ptr<Clock> clock);

  // Closes the halt signal (as Stop does, without ending the server session) and joins every
  // task of the object.
  ~quorAppImpl() override;
  quorAppImpl(const quorAppImpl&) = delete;
  quorAppImpl& operator=(const quorAppImpl&) = delete;

  // ---- QuorApp ----
  Result<StringMap> AccountPreferences() override;
  Bytes AccountPubID() override;
  Result<std::vector<Bytes>> AutoAddToChannelsPref(const std::string& pref) override;
  Result<void> CancelAttachmentDownload(const Bytes& attachment_id) override;
  Result<void> CancelAttachmentUpload(const Bytes& attachment_id) override;
  void CancelRendezvous() override;
  Result<void> ChangePassword(const util::SecretBytes& new_password) override;
  Result<void> ChangeUsername(const std::string& new_username, const util::SecretBytes& password,
                              const std::string& email_confirm_code) override;
  Result<void> ChannelAddMember(const Bytes& org_id, const Bytes& channel_id,
                                const Bytes& member_account_id, uint8_t state) override;
  Result<void> ConfirmEmail(const apptypes::AccountIdentifier& id) override;
  Result<NotifyChan> CreateDeviceFromRendezvous(const Bytes& rendezvous_id,
                                                const std::string& device_name,
                                                const std::string& platform,
                                                const std::string& os_release,
                                                const std::string& notify_token) override;
  Result<NotifyChan> CreateLDAPDevice(const apptypes::AccountIdentifier& id,
                                      const std::string& device_name,
                                      const util::SecretBytes& ldap_password,
                                      const std::string& platform, const std::string& os_release,
                                      const std::string& notify_token) override;
  Result<NotifyChan> CreateLocalAccount(const apptypes::AccountIdentifier& id,
                                        const std::string& phone_number,
                                        const Bytes& totp_verifier,
                                        const std::string& device_name,
                                        const util::SecretBytes& password,
                                        const std::string& platform,
                                        const std::string& os_release,
                                        const std::string& notify_token,
                                        const std::string& email_confirm_code) override;
  Result<CreatedDMAccount> CreateLocalDMAccount(
      const apptypes::AccountIdentifier& id, const std::string& phone_number,
      const Bytes& totp_verifier, const std::string& device_name,
      const util::SecretBytes& password, const std::string& platform,
      const std::string& os_release, const std::string& notify_token,
      const util::SecretBytes& dm_key) override;
  Result<NotifyChan> CreateLocalDevice(const apptypes::AccountIdentifier& id,
                                       const std::string& device_name,
                                       const util::SecretBytes& password,
                                       const std::string& platform, const std::string& os_release,
                                       const std::string& notify_token) override;
  Result<void> DeleteChannel(const Bytes& org_id, const Bytes& channel_id) override;
  Result<void> DeleteOrg(const Bytes& org_id) override;
  void DestroySearch(const std::string& search_id) override;
  Bytes DevicePubID() override;
  Result<RowList<client_backend::ChannelMemberEventRow>> EnumerateChannelMemberHistory(
      const Bytes& channel_id) override;
  Result<RowList<client_backend::ChannelMemberEventRow>> EnumerateChannelMembers(
      const Bytes& channel_id) override;
  Result<RowList<client_backend::ChannelRow>> EnumerateChannels(const Bytes& org_id) override;
  Result<RowList<client_backend::IntegrationProfileRow>> EnumerateIntegrationProfiles() override;
  std::vector<apptypes::AccountIdentifier> EnumerateLocalAccounts() override;
  Result<RowList<client_backend::MessageRow>> EnumerateMessages(const Bytes& org_id,
                                                               const Bytes& channel_id,
                                                               const StringMap& filter) override;
  Result<RowList<client_backend::OrgJoinRequestRow>> EnumerateOrgJoinRequests(
      const Bytes& org_id) override;
  Result<RowList<client_backend::OrgMemberEventRow>> EnumerateOrgMemberHistory(
      const Bytes& org_id) override;
  Result<RowList<client_backend::OrgMemberEventRow>> EnumerateOrgMembers(
      const Bytes& org_id) override;
  Result<RowList<client_backend::OrgRow>> EnumerateOrgs() override;
  Result<RowList<client_backend::Row>> EnumeratePeerAccounts() override;
  Result<RowList<client_backend::AccountKeyRingRow>> EnumeratePeerKeyRings() override;
  Result<RowList<client_backend::PeerKeyRingVerificationRow>> EnumeratePeerVerifications(
      const Bytes& account_id) override;
  Result<RowList<client_backend::PendingAttachment>> EnumeratePendingAttachmentTransfers()
      override;
  Result<RowList<client_backend::ProfileRow>> EnumerateProfiles(const std::string& item) override;
  Result<void> FetchLDAPPublicKey(const apptypes::AccountIdentifier& id,
                                  const Bytes& key_ring_fingerprint) override;
  Result<std::shared_ptr<client_backend::AccountRow>> GetAccountFromID(
      const Bytes& account_id) override;
  Result<std::shared_ptr<client_backend::ChannelRow>> GetChannel(const Bytes& channel_id) override;
  Result<std::shared_ptr<client_backend::ChannelNameRow>> GetChannelName(
      const Bytes& channel_id) override;
  Result<std::shared_ptr<client_backend::ChannelHWMRow>> GetChannelReadHWM(
      const Bytes& org_id, const Bytes& channel_id) override;
  Result<std::vector<apptypes::DeviceListPubData>> GetDevices() override;
  Result<std::string> GetDomainClaimLink(const Bytes& org_id) override;
  Result<std::shared_ptr<client_backend::OrgRow>> GetOrg(const Bytes& org_id) override;
  Result<std::shared_ptr<client_backend::AccountRow>> GetPeerAccountDataFromEmail(
      const std::string& username) override;
  Result<PeerProfiles> GetPeerProfiles(const std::string& item, uint64_t since) override;
  Result<Bytes> GetProfile(const std::string& item) override;
  Result<std::string> GetSetupLDAPLink(const Bytes& org_id) override;
  Result<int> GetUnreadCount(const Bytes& org_id, const Bytes& channel_id) override;
  Result<Bytes> GetUserProfile(const Bytes& account_id, const std::string& item) override;
  apptypes::AccountIdentifier Identifier() override;
  Result<bool> IsMutedByPreferences(const Bytes& org_id, const Bytes& channel_id,
                                    const Bytes& sender_id) override;
  Bytes KeyRingFingerprint() override;
  Bytes KeyRingPubID() override;
  Result<void> LDAPBindResponse(const apptypes::AccountIdentifier& id,
                                const std::string& secure_exchange_token,
                                const util::SecretBytes& level2_secret) override;
  bool LDAPed() override;
  Result<util::SecretBytes> LinkLDAPAccount(const apptypes::AccountIdentifier& id,
                                            const std::string& secure_exchange_token,
                                            const util::SecretBytes& level2_secret) override;
  Result<void> LinkToLDAP(const util::SecretBytes& ldap_password) override;
  Result<void> MarkMessagesDeleted(const Bytes& org_id, const Bytes& channel_id,
                                   const std::vector<Bytes>& message_ids) override;
  Result<std::string> NewAttachment(const Bytes& org_id, const std::string& path) override;
  Result<std::string> NewAttachmentBytes(const Bytes& org_id, const Bytes& content) override;
  Result<Bytes> NewAutoAddToChannelsPref(const Bytes& org_id,
                                         const std::vector<Bytes>& channel_ids) override;
  Result<Bytes> NewChannel(const Bytes& org_id, const Bytes& parent_id, const std::string& name,
                           const std::vector<Bytes>& member_account_ids, bool direct) override;
  Result<void> NewChannelMemberState(const Bytes& org_id, const Bytes& channel_id,
                                     const Bytes& member_account_id, uint8_t state) override;
  Result<Bytes> NewOrg(const std::string& name,
                       const std::vector<apptypes::OrgMemberEventRequest>& members) override;
  Result<NewOrgResult> NewOrgWithRow(
      const std::string& name,
      const std::vector<apptypes::OrgMemberEventRequest>& members) override;
  Result<void> NewOrgJoinRequest(const Bytes& org_id) override;
  Result<void> NewOrgMemberState(const Bytes& org_id, const Bytes& member_account_id,
                                 uint8_t state) override;
  Result<void> OrgAddMember(const Bytes& org_id, const Bytes& member_account_id,
                            uint8_t state) override;
  Result<StringMap> OrgPreferences(const Bytes& org_id) override;
  void Pause() override;
  Result<bool> PeerVerificationHash(const std::string& peer_username,
                                    const Bytes& peer_key_ring_fingerprint,
                                    const Bytes& provided_hash) override;
  Result<void> Ping() override;
  search::Overview PollSearch(const std::string& search_id) override;
  Result<void> ProvisionNewDevice() override;
  void Resume() override;
  Result<void> RotateChannelSessionKey(const Bytes& org_id, const Bytes& channel_id) override;
  RowList<client_backend::MessageRow> Search(const Bytes& org_id, const Bytes& channel_id,
                                             const std::string& text) override;
  search::MessageContext SearchMessageContext(const std::string& search_id,
                                              const std::string& channel_id,
                                              const std::string& message_id, int64_t before,
                                              int64_t after) override;
  search::MessageResults SearchMessageResults(const std::string& search_id,
                                              const std::string& org_id,
                                              const std::string& channel_id, search::SumT start,
                                              search::SumT stop) override;
  Result<SentMessage> SendMessage(const Bytes& org_id, const Bytes& channel_id,
                                  const std::string& text, const nlohmann::json* other_data,
                                  const std::vector<apptypes::LabeledAttachmentPubID>& attachments,
                                  const std::vector<Bytes>& notify_account_ids) override;
  Result<void> SetAccountLock(const apptypes::AccountIdentifier& id, int64_t lock_type) override;
  Result<void> SetAccountPreferences(
      const StringMap& set, const std::optional<std::vector<std::string>>& clear) override;
  Result<void> SetChannelReadHWM(const Bytes& org_id, const Bytes& channel_id,
                                 const Bytes& message_id) override;
  Result<void> SetChannelRetentionPolicy(const Bytes& org_id, const Bytes& channel_id,
                                         int32_t max_days, int32_t max_messages) override;
  Result<void> SetDeviceAuthorized(const Bytes& device_id, bool authorized) override;
  Result<void> SetDeviceName(const std::string& device_name) override;
  Result<void> SetDeviceNotifyToken(const std::string& notify_token) override;
  Result<void> SetOrgMemberState(const Bytes& org_id, const std::vector<Bytes>& member_account_ids,
                                 uint8_t state) override;
  Result<void> SetOrgPreferences(const Bytes& org_id, const StringMap& set,
                                 const std::vector<std::string>& clear) override;
  Result<void> SetProfile(const std::string& item, const Bytes& content) override;
  Result<LDAPAccountSetup> SetupLDAPAccount(const apptypes::AccountIdentifier& id,
                                            const std::string& phone_number,
                                            const Bytes& totp_verifier) override;
  Result<void> StartAttachmentDownload(const Bytes& attachment_id, const Bytes& org_id,
                                       const Bytes& channel_id, const Bytes& message_id) override;
  Result<Bytes> StartD2DRendezvous() override;
  search::Overview StartSearch(const std::string& search_id, const std::string& url,
                               const search::SearchOptions& options) override;
  Result<NotifyChan> StartUp(const apptypes::AccountIdentifier& id) override;
  Result<void> Stop() override;
  Result<std::string> StoredAttachmentPath(const Bytes& org_id, const Bytes& attachment_id) override;
  Result<void> UntrustLDAPPublicKey(const apptypes::AccountIdentifier& id) override;
  Result<void> UpdateAttachmentPath(const Bytes& attachment_id, const std::string& new_name) override;
  Result<Bytes> VerificationHash() override;
  Result<void> VerifyPeerKeyRing(const Bytes& peer_account_id, const Bytes& peer_key_ring_id,
                                 const std::string& method) override;

  // ---- shared with the account-opening operations ----

  // Installs the device proof of the account on the transporter and fills the account's
  // identifier, store and server hints (see the contract in startup.cpp).
  Result<void> setAuthenticationFactory(const apptypes::AccountIdentifier& id,
                                        std::shared_ptr<client_backend::ClientBackend> backend);
  // Starts the account's dispatcher, transfer managers and background tasks over `notify`.
  Result<void> startDispatcher(NotifyChan notify, std::shared_ptr<seq::Sequencer> sequencer);

  // Query parameters of a server action: each name with its values (only the first is sent).
  using QueryValues = std::map<std::string, std::vector<std::string>>;
  struct CreatedAccount {
    NotifyChan notify;
    util::HeaderMap headers;  // the server's reply headers
  };
  // Creates a new account on the server with the plain action `action` (create_account.cpp):
  // the opening steps of a creation, the device's signing key pair, the bootstrap events,
  // the POST of the account, key ring and device, the stored rows and secret, and the
  // closing steps. Phone number, TOTP verifier, notification token and confirmation code
  // are taken and not used (the code travels in `params`).
  Result<CreatedAccount> createAccount(const apptypes::AccountIdentifier& id,
                                       const std::string& phone_number, const Bytes& totp_verifier,
                                       const std::string& device_name,
                                       const util::SecretBytes& password,
                                       const std::string& platform, const std::string& os_release,
                                       const std::string& notify_token,
                                       const std::string& email_confirm_code,
                                       const std::string& action, const QueryValues& params);

  // Device-to-device provisioning (provision.cpp, create_device_from_d2d.cpp): `r` becomes
  // the object's rendezvous (a wait on the one it replaces ends with "Cancelled"); the end
  // of `r` (its cancel signal closed and cleared, unless cancelled or replaced before); the
  // payload of the open account; the new device's creation from a payload.
  void installRendezvous(std::shared_ptr<Rendezvous> r);
  void endRendezvous(const std::shared_ptr<Rendezvous>& r);
  Result<util::SecretBytes> generatePayload(client_backend::ClientBackend& store);

  // The entry of device `device_id` in the account's device list (GetDevices; its error
  // unchanged), or "unknown device %x" (set_device_name.cpp).
  Result<apptypes::DeviceListPubData> getDeviceData(const Bytes& device_id);
  // NewAttachment of the file at `path` (new_attachment.cpp). `written` holds the file when
  // it was written for this registration (NewAttachmentBytes): the request then decides
  // its fate once it can store no more, so that a caller who stops waiting (the halt)
  // removes nothing that a row may yet name.
  Result<std::string> registerAttachment(const Bytes& org_id, const std::string& path,
                                         PendingAttachmentFile written);
  Result<NotifyChan> createDeviceFromD2D(const D2DPayload& payload, const std::string& device_name,
                                         const std::string& platform,
                                         const std::string& os_release);

  // ---- for the operation files and tests ----

  // The application object's search manager.
  search::SearchManager& searchManager() { return search_; }
  // The object's halt signal (closed by Stop and by the destructor).
  std::stop_token HaltToken() const { return haltChan_.Token(); }
  // The dispatcher of the open account, or "<name> failed: no account is open".
  Result<std::shared_ptr<dispatch::Dispatcher>> dispatcherFor(std::string_view name);
  // The store of the open account, or "<name> failed: no account is open".
  Result<std::shared_ptr<client_backend::ClientBackend>> backendFor(std::string_view name);
  transport::Transporter& transporter() { return *transporter_; }
  // Where the long-poll notifier asks the update check for an immediate check.
  Handover<ForceUpdateCheck>& forceUpdateCheckChan() { return forceUpdateCheckChan_; }
  // The DMA key rings this object trusts, by mail domain (ldap.h).
  ExpiringCache<events::Event>& ldapPublicKeys() { return ldapPublicKeys_; }
  ExpiringCache<std::shared_ptr<const keypair::SharedKeyArray>>& ldapSharedKeys() {
    return ldapSharedKeys_;
  }
  // The hand-over of the running secure-exchange handler (a new one on every start of the
  // long poll), or null before an account is open. Tests hand parts to it directly.
  SecureExchangeChan secureExchangeChanForTest();
  // How often the long-poll notifier has been started (it starts again on every Resume).
  int NotifierStarts() const { return notifierStarts_.load(); }
  uint16_t Status();
  // Tests only: called by StartUp after it has started everything, just before it returns
  // (its divert phase still open), with the account's store and sequencer.
  using StartUpHook = std::function<void(client_backend::ClientBackend&, seq::Sequencer&)>;
  void SetStartUpHookForTest(StartUpHook hook) { startUpHook_ = std::move(hook); }
  // Lets the notifier force update checks although this object runs no update check, so
  // that a test can take them from forceUpdateCheckChan(). Call before StartUp.
  void ForceChecksWithoutUpdateTaskForTest() { forceChecksWithoutTask_ = true; }
  // Runs `hook` once in every later NewAttachment, after the first read of the file during
  // its analysis (where a test changes the file). Call before the operation.
  void SetAttachmentReadHookForTest(std::function<void()> hook) {
    attachmentReadHook_ = std::move(hook);
  }
  // Runs `hook` in every later NewAttachment, on the request's task, at three seams of its
  // local write, named by its argument: "reply read" (the server's id read, nothing
  // stored), "rows stored" (both rows stored in the open write) and "committed" (before
  // the upload queue and the reply). Where a test halts the object. Call before the
  // operation.
  using AttachmentStoreHook = std::function<void(std::string_view seam)>;
  void SetAttachmentStoreHookForTest(AttachmentStoreHook hook) {
    attachmentStoreHook_ = std::move(hook);
  }
  // Runs `hook` in every later UpdateAttachmentPath, once it has found no transfer of the
  // attachment and before it moves the file (where a test queues one). Call before the
  // operation.
  void SetAttachmentMoveHookForTest(std::function<void()> hook) {
    attachmentMoveHook_ = std::move(hook);
  }
  // Runs `hook` in every later SetupLDAPAccount, on the request's task, once the request has
  // made its temporary store and before it shares it with the call (where a test ends the
  // call). Call before the operation.
  void SetLDAPSetupHookForTest(std::function<void()> hook) { ldapSetupHook_ = std::move(hook); }
  // The text of the diagnostic page: the object's tasks and its queue lengths.
  std::string PprofPage();

  // Waits for the reply of a request submitted to the dispatcher: the reply, or Halting
  // when the halt signal closes first or the reply is abandoned.
  template <class T>
  Result<T> AwaitReply(ReplyReceiver<Result<T>> receiver) {
    ReplyWait<Result<T>> w = receiver.Wait(haltChan_.Token());
    if (w.status == ReplyStatus::kReplied) return std::move(*w.value);
    return Fail(quorapperr::Halting);
  }

 private:
  // The opening and closing steps of the account-creating operations (creation.h).
  friend class AccountCreation;

  quorAppImpl(std::shared_ptr<storage::AccountSecretStorage> storage, std::shared_ptr<Clock> clock);

  // Starts the long-poll notifier and the secure-exchange handler with a new pause signal.
  void startPollingNotifier(std::shared_ptr<seq::Sequencer> sequencer);
  // Starts a task of the object, after joining those that have ended (the long-poll
  // notifier and the secure-exchange handler end at every Pause and start again at every
  // Resume); the others are joined by the destructor.
  void startTask(std::string name, std::function<void()> body);
  void servePprof(std::string port);

  // (embedded AccountIdentifier of the open account; guarded by accountMu_)
  apptypes::AccountIdentifier accountIdentifier_;
  std::mutex statusLock_;  // guards status_ and the Pause and Resume transitions
  quorAppStatusType status_ = kStatusRunning;
  std::shared_ptr<client_backend::ClientBackend> backend_;  // guarded by accountMu_
  search::SearchManager search_;
  std::shared_ptr<transport::Transporter> transporter_;
  std::shared_ptr<storage::AccountSecretStorage> accountSecretStorage_;
  std::shared_ptr<dispatch::Dispatcher> dispatcher_;  // guarded by accountMu_
  Signal haltChan_;
  std::shared_ptr<Signal> notifierPauseChan_;  // guarded by notifierMu_
  SecureExchangeChan secureExchangeChan_;      // guarded by notifierMu_
  NotifyChan notifyChan_;                      // guarded by accountMu_
  Handover<ForceUpdateCheck> forceUpdateCheckChan_;
  std::shared_ptr<seq::Sequencer> sequencer_;  // guarded by accountMu_
  std::mutex localAccountsMu_;                 // guards localAccounts_
  LocalAccountMap localAccounts_;
  // Server hints of the account, this device and the newest key ring (accountMu_).
  Bytes accountServerHint_, deviceServerHint_, keyRingServerHint_;
  D2DData d2d_;
  ExpiringCache<events::Event> ldapPublicKeys_;
  ExpiringCache<std::shared_ptr<const keypair::SharedKeyArray>> ldapSharedKeys_;
  std::shared_ptr<client_backend::NotificationQueue> reactorChan_;  // accountMu_
  std::unique_ptr<upload::UploadManager> uploadManager_;  // accountMu_; joined after halt
  std::shared_ptr<download::DownloadWorkers> downloadWorkers_;  // accountMu_; joined after halt
  // The update check of this object; null when its set-up was refused (accountMu_).
  std::unique_ptr<updates::UpdateCheckTask> updateTask_;

  // Not fields of the Part: the clock of every wait, the opening guard, the tasks.
  std::shared_ptr<Clock> clock_;
  std::mutex accountMu_;  // guards the fields of the open account named above
  std::mutex openingMu_;  // held by an opening for its whole run
  bool opening_ = false;  // an opening got as far as opening a store (openingMu_)
  std::mutex notifierMu_;  // guards notifierPauseChan_
  std::atomic<int> notifierStarts_{0};
  // What the long poll and the sends note of the store's refusals (safe from any task).
  const std::shared_ptr<StoreRefusals> storeRefusals_ = std::make_shared<StoreRefusals>();
  // The object's tasks; one that has ended is joined by the next startTask.
  TaskSet tasks_;
  std::shared_ptr<Signal> gone_ = std::make_shared<Signal>();  // closed by the destructor
  StartUpHook startUpHook_;  // set before StartUp, by tests
  bool forceChecksWithoutTask_ = false;  // set before StartUp, by tests
  std::function<void()> attachmentReadHook_;  // set before NewAttachment, by tests
  std::function<void()> attachmentMoveHook_;  // set before UpdateAttachmentPath, by tests
  AttachmentStoreHook attachmentStoreHook_;    // set before NewAttachment, by tests
  std::function<void()> ldapSetupHook_;  // set before SetupLDAPAccount, by tests
};

// The text of a failed operation before an account is open: "<name> failed: no account is
// open".
Error NoAccountOpen(std::string_view name);

}  // namespace quor::quorapp
