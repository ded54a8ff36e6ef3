/*
 * Answers for a QuorApp with scripted results and keeps a log of the calls. Every override takes
 * the same path: Record adds its name under the mutex and gives the mutex back, then the
 * std::function slot is tried, and it either gets the arguments unchanged or is skipped for a
 * fallback that fits the return type. Fill the slots, hand the object to the code under test, then
 * read the log. Only the log is guarded, so setting a slot while another task may call is a data
 * race. The operations share no state but the log.
 */
#pragma once

// A scripted QuorApp for the tests of the RPC front: each operation answers what its slot
// (on<Operation>) gives, or, when the slot is empty, fails with "<Operation>: not scripted"
// (getters give their empty value, void operations do nothing). Every call is recorded by
// operation name, in order. Slots are set before the object is shared; calls may come
// from many tasks.

#include "quorapp/app/app.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quor::testing {

using namespace quor::quorapp;

// Holds a mutex and so cannot be copied: share it by pointer or reference. A new operation needs a
// slot with the same parameters, an override of the same form, and its name in both Record and the
// fallback's text. Nothing ties those strings to the method, so a slip in one still compiles and
// only shows as a wrong log entry or message.
class FakeQuorApp final : public QuorApp {
 public:
  // The operations called so far, by name, in order.
  std::vector<std::string> Calls() const {
    // The copy is made under the lock, so the caller can walk it while other tasks go on calling;
    // later calls are not in it. For calls that overlap, the order is the one in which they took
    // the mutex in Record, not the one in which their slots finished.
    std::lock_guard lock(mu_);
    return calls_;
  }
  // How often `operation` was called.
  size_t CallCount(const std::string& operation) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    // The comparison gives a bool that adds 0 or 1: after Ping, Stop, Ping, CallCount("Ping") is
    // 2. The match is exact, and a name that was never recorded counts 0, so a misspelt name
    // satisfies a check for zero calls.
    for (const auto& c : calls_) n += c == operation;
    return n;
  }

  // std::function copies what it holds, so a slot must be a copyable callable; a lambda that took
  // a SecretBytes by move is refused by the compiler. The slot runs on the calling task with no
  // lock held, so one that changes captured variables needs its own lock or atomics when calls can
  // overlap.
  std::function<Result<StringMap>()> onAccountPreferences;
  std::function<Bytes()> onAccountPubID;
  std::function<Result<std::vector<Bytes>>(const std::string&)> onAutoAddToChannelsPref;
  std::function<Result<void>(const Bytes&)> onCancelAttachmentDownload;
  std::function<Result<void>(const Bytes&)> onCancelAttachmentUpload;
  std::function<void()> onCancelRendezvous;
  // The password arrives by reference and SecretBytes has no copy constructor. A slot compares it
  // with Equals during the call, or keeps a Clone; a kept reference or view is good only as long
  // as the caller's own buffer.
  std::function<Result<void>(const util::SecretBytes&)> onChangePassword;
  std::function<Result<void>(const std::string&, const util::SecretBytes&, const std::string&)> onChangeUsername;
  std::function<Result<void>(const Bytes&, const Bytes&, const Bytes&, uint8_t)> onChannelAddMember;
  std::function<Result<void>(const apptypes::AccountIdentifier&)> onConfirmEmail;
  // After the rendezvous id come four strings of one type: device name, platform, OS release and
  // notify token, in that order. The compiler cannot tell a slot that swaps two of them from a
  // correct one.
  std::function<Result<NotifyChan>(const Bytes&, const std::string&, const std::string&, const std::string&, const std::string&)> onCreateDeviceFromRendezvous;
  // Has the same shape as onCreateLocalDevice, so one callable can serve both slots. Its arguments
  // do not tell it which operation ran; only the log does.
  std::function<Result<NotifyChan>(const apptypes::AccountIdentifier&, const std::string&, const util::SecretBytes&, const std::string&, const std::string&, const std::string&)> onCreateLDAPDevice;
  std::function<Result<NotifyChan>(const apptypes::AccountIdentifier&, const std::string&, const Bytes&, const std::string&, const util::SecretBytes&, const std::string&, const std::string&, const std::string&, const std::string&)> onCreateLocalAccount;
  // Differs from onCreateLocalAccount in the last parameter, a secret key in place of the email
  // confirmation code, and in the result, a CreatedDMAccount in place of a bare NotifyChan. A
  // callable written for one does not fit the other.
  std::function<Result<CreatedDMAccount>(const apptypes::AccountIdentifier&, const std::string&, const Bytes&, const std::string&, const util::SecretBytes&, const std::string&, const std::string&, const std::string&, const util::SecretBytes&)> onCreateLocalDMAccount;
  std::function<Result<NotifyChan>(const apptypes::AccountIdentifier&, const std::string&, const util::SecretBytes&, const std::string&, const std::string&, const std::string&)> onCreateLocalDevice;
  std::function<Result<void>(const Bytes&, const Bytes&)> onDeleteChannel;
  std::function<Result<void>(const Bytes&)> onDeleteOrg;
  std::function<void(const std::string&)> onDestroySearch;
  std::function<Bytes()> onDevicePubID;
  std::function<Result<RowList<client_backend::ChannelMemberEventRow>>(const Bytes&)> onEnumerateChannelMemberHistory;
  std::function<Result<RowList<client_backend::ChannelMemberEventRow>>(const Bytes&)> onEnumerateChannelMembers;
  std::function<Result<RowList<client_backend::ChannelRow>>(const Bytes&)> onEnumerateChannels;
  std::function<Result<RowList<client_backend::IntegrationProfileRow>>()> onEnumerateIntegrationProfiles;
  // The result is a plain vector, so this slot cannot play a failed listing; an empty vector is
  // the nearest it can give.
  std::function<std::vector<apptypes::AccountIdentifier>()> onEnumerateLocalAccounts;
  std::function<Result<RowList<client_backend::MessageRow>>(const Bytes&, const Bytes&, const StringMap&)> onEnumerateMessages;
  std::function<Result<RowList<client_backend::OrgJoinRequestRow>>(const Bytes&)> onEnumerateOrgJoinRequests;
  std::function<Result<RowList<client_backend::OrgMemberEventRow>>(const Bytes&)> onEnumerateOrgMemberHistory;
  std::function<Result<RowList<client_backend::OrgMemberEventRow>>(const Bytes&)> onEnumerateOrgMembers;
  std::function<Result<RowList<client_backend::OrgRow>>()> onEnumerateOrgs;
  std::function<Result<RowList<client_backend::Row>>()> onEnumeratePeerAccounts;
  std::function<Result<RowList<client_backend::AccountKeyRingRow>>()> onEnumeratePeerKeyRings;
  std::function<Result<RowList<client_backend::PeerKeyRingVerificationRow>>(const Bytes&)> onEnumeratePeerVerifications;
  std::function<Result<RowList<client_backend::PendingAttachment>>()> onEnumeratePendingAttachmentTransfers;
  std::function<Result<RowList<client_backend::ProfileRow>>(const std::string&)> onEnumerateProfiles;
  std::function<Result<void>(const apptypes::AccountIdentifier&, const Bytes&)> onFetchLDAPPublicKey;
  // The slot can answer in three ways: a row, a null pointer inside a successful Result, or an
  // error. A caller that tests only the Result will go on to use the null, so each of the three is
  // worth scripting. A captured pointer returned on every call gives all callers the same row
  // object.
  std::function<Result<std::shared_ptr<client_backend::AccountRow>>(const Bytes&)> onGetAccountFromID;
  std::function<Result<std::shared_ptr<client_backend::ChannelRow>>(const Bytes&)> onGetChannel;
  std::function<Result<std::shared_ptr<client_backend::ChannelNameRow>>(const Bytes&)> onGetChannelName;
  std::function<Result<std::shared_ptr<client_backend::ChannelHWMRow>>(const Bytes&, const Bytes&)> onGetChannelReadHWM;
  std::function<Result<std::vector<apptypes::DeviceListPubData>>()> onGetDevices;
  std::function<Result<std::string>(const Bytes&)> onGetDomainClaimLink;
  std::function<Result<std::shared_ptr<client_backend::OrgRow>>(const Bytes&)> onGetOrg;
  std::function<Result<std::shared_ptr<client_backend::AccountRow>>(const std::string&)> onGetPeerAccountDataFromEmail;
  std::function<Result<PeerProfiles>(const std::string&, uint64_t)> onGetPeerProfiles;
  std::function<Result<Bytes>(const std::string&)> onGetProfile;
  std::function<Result<std::string>(const Bytes&)> onGetSetupLDAPLink;
  std::function<Result<int>(const Bytes&, const Bytes&)> onGetUnreadCount;
  std::function<Result<Bytes>(const Bytes&, const std::string&)> onGetUserProfile;
  std::function<apptypes::AccountIdentifier()> onIdentifier;
  std::function<Result<bool>(const Bytes&, const Bytes&, const Bytes&)> onIsMutedByPreferences;
  std::function<Bytes()> onKeyRingFingerprint;
  std::function<Bytes()> onKeyRingPubID;
  std::function<Result<void>(const apptypes::AccountIdentifier&, const std::string&, const util::SecretBytes&)> onLDAPBindResponse;
  std::function<bool()> onLDAPed;
  // The answer holds a SecretBytes, which can be moved but not copied, so the slot has to make a
  // new one for each call. To answer with a fixed secret, capture a shared_ptr to it and return
  // its Clone().
  std::function<Result<util::SecretBytes>(const apptypes::AccountIdentifier&, const std::string&, const util::SecretBytes&)> onLinkLDAPAccount;
  std::function<Result<void>(const util::SecretBytes&)> onLinkToLDAP;
  std::function<Result<void>(const Bytes&, const Bytes&, const std::vector<Bytes>&)> onMarkMessagesDeleted;
  std::function<Result<std::string>(const Bytes&, const std::string&)> onNewAttachment;
  std::function<Result<std::string>(const Bytes&, const Bytes&)> onNewAttachmentBytes;
  std::function<Result<Bytes>(const Bytes&, const std::vector<Bytes>&)> onNewAutoAddToChannelsPref;
  std::function<Result<Bytes>(const Bytes&, const Bytes&, const std::string&, const std::vector<Bytes>&, bool)> onNewChannel;
  std::function<Result<void>(const Bytes&, const Bytes&, const Bytes&, uint8_t)> onNewChannelMemberState;
  std::function<Result<Bytes>(const std::string&, const std::vector<apptypes::OrgMemberEventRequest>&)> onNewOrg;
  std::function<Result<quorapp::NewOrgResult>(const std::string&, const std::vector<apptypes::OrgMemberEventRequest>&)> onNewOrgWithRow;
  std::function<Result<void>(const Bytes&)> onNewOrgJoinRequest;
  std::function<Result<void>(const Bytes&, const Bytes&, uint8_t)> onNewOrgMemberState;
  std::function<Result<void>(const Bytes&, const Bytes&, uint8_t)> onOrgAddMember;
  std::function<Result<StringMap>(const Bytes&)> onOrgPreferences;
  std::function<void()> onPause;
  std::function<Result<bool>(const std::string&, const Bytes&, const Bytes&)> onPeerVerificationHash;
  std::function<Result<void>()> onPing;
  std::function<search::Overview(const std::string&)> onPollSearch;
  std::function<Result<void>()> onProvisionNewDevice;
  std::function<void()> onResume;
  std::function<Result<void>(const Bytes&, const Bytes&)> onRotateChannelSessionKey;
  std::function<RowList<client_backend::MessageRow>(const Bytes&, const Bytes&, const std::string&)> onSearch;
  std::function<search::MessageContext(const std::string&, const std::string&, const std::string&, int64_t, int64_t)> onSearchMessageContext;
  std::function<search::MessageResults(const std::string&, const std::string&, const std::string&, search::SumT, search::SumT)> onSearchMessageResults;
  // The JSON argument is a raw pointer, so a slot checks it for null before reading through it. It
  // keeps the pointed-to value, if it needs it later, by copying the JSON and not the pointer.
  std::function<Result<SentMessage>(const Bytes&, const Bytes&, const std::string&, const nlohmann::json*, const std::vector<apptypes::LabeledAttachmentPubID>&, const std::vector<Bytes>&)> onSendMessage;
  std::function<Result<void>(const apptypes::AccountIdentifier&, int64_t)> onSetAccountLock;
  // The list to clear is optional here, so a slot can tell "no list given" from "an empty list
  // given" and must test it before use. onSetOrgPreferences takes a plain vector, where that
  // difference does not exist.
  std::function<Result<void>(const StringMap&, const std::optional<std::vector<std::string>>&)>
      onSetAccountPreferences;
  std::function<Result<void>(const Bytes&, const Bytes&, const Bytes&)> onSetChannelReadHWM;
  std::function<Result<void>(const Bytes&, const Bytes&, int32_t, int32_t)> onSetChannelRetentionPolicy;
  std::function<Result<void>(const Bytes&, bool)> onSetDeviceAuthorized;
  std::function<Result<void>(const std::string&)> onSetDeviceName;
  std::function<Result<void>(const std::string&)> onSetDeviceNotifyToken;
  std::function<Result<void>(const Bytes&, const std::vector<Bytes>&, uint8_t)> onSetOrgMemberState;
  std::function<Result<void>(const Bytes&, const StringMap&, const std::vector<std::string>&)> onSetOrgPreferences;
  std::function<Result<void>(const std::string&, const Bytes&)> onSetProfile;
  std::function<Result<LDAPAccountSetup>(const apptypes::AccountIdentifier&, const std::string&, const Bytes&)> onSetupLDAPAccount;
  std::function<Result<void>(const Bytes&, const Bytes&, const Bytes&, const Bytes&)> onStartAttachmentDownload;
  std::function<Result<Bytes>()> onStartD2DRendezvous;
  std::function<search::Overview(const std::string&, const std::string&, const search::SearchOptions&)> onStartSearch;
  std::function<Result<NotifyChan>(const apptypes::AccountIdentifier&)> onStartUp;
  std::function<Result<void>()> onStop;
  std::function<Result<std::string>(const Bytes&, const Bytes&)> onStoredAttachmentPath;
  std::function<Result<void>(const apptypes::AccountIdentifier&)> onUntrustLDAPPublicKey;
  std::function<Result<void>(const Bytes&, const std::string&)> onUpdateAttachmentPath;
  std::function<Result<Bytes>()> onVerificationHash;
  std::function<Result<void>(const Bytes&, const Bytes&, const std::string&)> onVerifyPeerKeyRing;
  Result<StringMap> AccountPreferences() override {
    // Recorded before the slot is tried, so an unscripted call is in the log as well, and a slot
    // that reads Calls() already finds its own operation there. The mutex is free again when the
    // slot runs; were it still held, a slot that called Calls() or another operation would lock a
    // std::mutex its own task already holds.
    Record("AccountPreferences");
    if (onAccountPreferences) return onAccountPreferences();
    // Fail's value converts to a Result of any type, so this line has the same form whatever the
    // operation returns. The name in the text tells which slot a failing test forgot to set.
    return Fail("AccountPreferences: not scripted");
  }
  Bytes AccountPubID() override {
    Record("AccountPubID");
    if (onAccountPubID) return onAccountPubID();
    // Bytes has no room for an error, so an unscripted call gives an empty id that looks like a
    // real answer. Code that checks the id's length or uses it as a key needs this slot set.
    return {};
  }
  Result<std::vector<Bytes>> AutoAddToChannelsPref(const std::string& pref) override {
    Record("AutoAddToChannelsPref");
    if (onAutoAddToChannelsPref) return onAutoAddToChannelsPref(pref);
    return Fail("AutoAddToChannelsPref: not scripted");
  }
  Result<void> CancelAttachmentDownload(const Bytes& attachment_id) override {
    Record("CancelAttachmentDownload");
    if (onCancelAttachmentDownload) return onCancelAttachmentDownload(attachment_id);
    return Fail("CancelAttachmentDownload: not scripted");
  }
  Result<void> CancelAttachmentUpload(const Bytes& attachment_id) override {
    Record("CancelAttachmentUpload");
    if (onCancelAttachmentUpload) return onCancelAttachmentUpload(attachment_id);
    return Fail("CancelAttachmentUpload: not scripted");
  }
  void CancelRendezvous() override {
    Record("CancelRendezvous");
    // A void function may return a void expression, which keeps this line in the same form as in
    // the operations with a result. The test for an empty slot matters here too: calling an empty
    // std::function throws std::bad_function_call.
    if (onCancelRendezvous) return onCancelRendezvous();
    return;
  }
  Result<void> ChangePassword(const util::SecretBytes& new_password) override {
    Record("ChangePassword");
    if (onChangePassword) return onChangePassword(new_password);
    return Fail("ChangePassword: not scripted");
  }
  Result<void> ChangeUsername(const std::string& new_username, const util::SecretBytes& password, const std::string& email_confirm_code) override {
    Record("ChangeUsername");
    if (onChangeUsername) return onChangeUsername(new_username, password, email_confirm_code);
    return Fail("ChangeUsername: not scripted");
  }
  Result<void> ChannelAddMember(const Bytes& org_id, const Bytes& channel_id, const Bytes& member_account_id, uint8_t state) override {
    Record("ChannelAddMember");
    // The state byte goes to the slot as it came, with no range check. NewChannelMemberState has
    // the same parameters but its own slot and log name, so scripting one leaves the other
    // unscripted.
    if (onChannelAddMember) return onChannelAddMember(org_id, channel_id, member_account_id, state);
    return Fail("ChannelAddMember: not scripted");
  }
  Result<void> ConfirmEmail(const apptypes::AccountIdentifier& id) override {
    Record("ConfirmEmail");
    if (onConfirmEmail) return onConfirmEmail(id);
    return Fail("ConfirmEmail: not scripted");
  }
  Result<NotifyChan> CreateDeviceFromRendezvous(const Bytes& rendezvous_id, const std::string& device_name, const std::string& platform, const std::string& os_release, const std::string& notify_token) override {
    Record("CreateDeviceFromRendezvous");
    if (onCreateDeviceFromRendezvous) return onCreateDeviceFromRendezvous(rendezvous_id, device_name, platform, os_release, notify_token);
    return Fail("CreateDeviceFromRendezvous: not scripted");
  }
  Result<NotifyChan> CreateLDAPDevice(const apptypes::AccountIdentifier& id, const std::string& device_name, const util::SecretBytes& ldap_password, const std::string& platform, const std::string& os_release, const std::string& notify_token) override {
    Record("CreateLDAPDevice");
    if (onCreateLDAPDevice) return onCreateLDAPDevice(id, device_name, ldap_password, platform, os_release, notify_token);
    return Fail("CreateLDAPDevice: not scripted");
  }
  Result<NotifyChan> CreateLocalAccount( const apptypes::AccountIdentifier& id, const std::string& phone_number, const Bytes& totp_verifier, const std::string& device_name, const util::SecretBytes& password, const std::string& platform, const std::string& os_release, const std::string& notify_token, const std::string& email_confirm_code) override {
    Record("CreateLocalAccount");
    // Nothing is created or remembered: a later EnumerateLocalAccounts or Identifier does not know
    // of this account unless its own slot says so.
    if (onCreateLocalAccount) return onCreateLocalAccount(id, phone_number, totp_verifier, device_name, password, platform, os_release, notify_token, email_confirm_code);
    return Fail("CreateLocalAccount: not scripted");
  }
  Result<CreatedDMAccount> CreateLocalDMAccount( const apptypes::AccountIdentifier& id, const std::string& phone_number, const Bytes& totp_verifier, const std::string& device_name, const util::SecretBytes& password, const std::string& platform, const std::string& os_release, const std::string& notify_token, const util::SecretBytes& dm_key) override {
    Record("CreateLocalDMAccount");
    if (onCreateLocalDMAccount) return onCreateLocalDMAccount(id, phone_number, totp_verifier, device_name, password, platform, os_release, notify_token, dm_key);
    return Fail("CreateLocalDMAccount: not scripted");
  }
  Result<NotifyChan> CreateLocalDevice(const apptypes::AccountIdentifier& id, const std::string& device_name, const util::SecretBytes& password, const std::string& platform, const std::string& os_release, const std::string& notify_token) override {
    Record("CreateLocalDevice");
    if (onCreateLocalDevice) return onCreateLocalDevice(id, device_name, password, platform, os_release, notify_token);
    return Fail("CreateLocalDevice: not scripted");
  }
  Result<void> DeleteChannel(const Bytes& org_id, const Bytes& channel_id) override {
    Record("DeleteChannel");
    // Both ids are Bytes, the org first and the channel second. A slot that names them the other
    // way round compiles and then compares the wrong values.
    if (onDeleteChannel) return onDeleteChannel(org_id, channel_id);
    return Fail("DeleteChannel: not scripted");
  }
  Result<void> DeleteOrg(const Bytes& org_id) override {
    Record("DeleteOrg");
    // Deleting removes nothing from what other slots answer. To see the org vanish, let this slot
    // and onEnumerateOrgs share a captured list, for example one that goes from two rows to one
    // here.
    if (onDeleteOrg) return onDeleteOrg(org_id);
    return Fail("DeleteOrg: not scripted");
  }
  void DestroySearch(const std::string& search_id) override {
    Record("DestroySearch");
    // The log holds names and no arguments. A test that must know which search was dropped sets
    // this slot and stores a copy of the id, since the reference need not outlive the call.
    if (onDestroySearch) return onDestroySearch(search_id);
    return;
  }
  Bytes DevicePubID() override {
    Record("DevicePubID");
    if (onDevicePubID) return onDevicePubID();
    return {};
  }
  Result<RowList<client_backend::ChannelMemberEventRow>> EnumerateChannelMemberHistory( const Bytes& channel_id) override {
    Record("EnumerateChannelMemberHistory");
    // The history and the current members are two separate slots of the same type. A test that
    // needs them to agree has to script both from the same data, as nothing here derives one from
    // the other.
    if (onEnumerateChannelMemberHistory) return onEnumerateChannelMemberHistory(channel_id);
    return Fail("EnumerateChannelMemberHistory: not scripted");
  }
  Result<RowList<client_backend::ChannelMemberEventRow>> EnumerateChannelMembers( const Bytes& channel_id) override {
    Record("EnumerateChannelMembers");
    if (onEnumerateChannelMembers) return onEnumerateChannelMembers(channel_id);
    return Fail("EnumerateChannelMembers: not scripted");
  }
  Result<RowList<client_backend::ChannelRow>> EnumerateChannels(const Bytes& org_id) override {
    Record("EnumerateChannels");
    if (onEnumerateChannels) return onEnumerateChannels(org_id);
    return Fail("EnumerateChannels: not scripted");
  }
  Result<RowList<client_backend::IntegrationProfileRow>> EnumerateIntegrationProfiles() override {
    Record("EnumerateIntegrationProfiles");
    if (onEnumerateIntegrationProfiles) return onEnumerateIntegrationProfiles();
    return Fail("EnumerateIntegrationProfiles: not scripted");
  }
  std::vector<apptypes::AccountIdentifier> EnumerateLocalAccounts() override {
    Record("EnumerateLocalAccounts");
    // Unscripted, this reads as a machine with no accounts, not as an error, so code that chooses
    // its first screen or step by the list takes its empty-list path.
    if (onEnumerateLocalAccounts) return onEnumerateLocalAccounts();
    return {};
  }
  Result<RowList<client_backend::MessageRow>> EnumerateMessages( const Bytes& org_id, const Bytes& channel_id, const StringMap& filter) override {
    Record("EnumerateMessages");
    // The filter is handed on and not applied: whatever rows the slot returns reach the caller,
    // matching or not. To check the filter, look at it inside the slot.
    if (onEnumerateMessages) return onEnumerateMessages(org_id, channel_id, filter);
    return Fail("EnumerateMessages: not scripted");
  }
  Result<RowList<client_backend::OrgJoinRequestRow>> EnumerateOrgJoinRequests( const Bytes& org_id) override {
    Record("EnumerateOrgJoinRequests");
    if (onEnumerateOrgJoinRequests) return onEnumerateOrgJoinRequests(org_id);
    return Fail("EnumerateOrgJoinRequests: not scripted");
  }
  Result<RowList<client_backend::OrgMemberEventRow>> EnumerateOrgMemberHistory( const Bytes& org_id) override {
    Record("EnumerateOrgMemberHistory");
    if (onEnumerateOrgMemberHistory) return onEnumerateOrgMemberHistory(org_id);
    return Fail("EnumerateOrgMemberHistory: not scripted");
  }
  Result<RowList<client_backend::OrgMemberEventRow>> EnumerateOrgMembers( const Bytes& org_id) override {
    Record("EnumerateOrgMembers");
    if (onEnumerateOrgMembers) return onEnumerateOrgMembers(org_id);
    return Fail("EnumerateOrgMembers: not scripted");
  }
  Result<RowList<client_backend::OrgRow>> EnumerateOrgs() override {
    Record("EnumerateOrgs");
    if (onEnumerateOrgs) return onEnumerateOrgs();
    return Fail("EnumerateOrgs: not scripted");
  }
  Result<RowList<client_backend::Row>> EnumeratePeerAccounts() override {
    Record("EnumeratePeerAccounts");
    // The list is of the general Row type, where GetAccountFromID gives an AccountRow. A slot has
    // to build its list for Row, even when its entries stand for accounts.
    if (onEnumeratePeerAccounts) return onEnumeratePeerAccounts();
    return Fail("EnumeratePeerAccounts: not scripted");
  }
  Result<RowList<client_backend::AccountKeyRingRow>> EnumeratePeerKeyRings() override {
    Record("EnumeratePeerKeyRings");
    if (onEnumeratePeerKeyRings) return onEnumeratePeerKeyRings();
    return Fail("EnumeratePeerKeyRings: not scripted");
  }
  Result<RowList<client_backend::PeerKeyRingVerificationRow>> EnumeratePeerVerifications(const Bytes& account_id) override {
    Record("EnumeratePeerVerifications");
    if (onEnumeratePeerVerifications) return onEnumeratePeerVerifications(account_id);
    return Fail("EnumeratePeerVerifications: not scripted");
  }
  Result<RowList<client_backend::PendingAttachment>> EnumeratePendingAttachmentTransfers() override {
    Record("EnumeratePendingAttachmentTransfers");
    if (onEnumeratePendingAttachmentTransfers) return onEnumeratePendingAttachmentTransfers();
    return Fail("EnumeratePendingAttachmentTransfers: not scripted");
  }
  Result<RowList<client_backend::ProfileRow>> EnumerateProfiles( const std::string& item) override {
    Record("EnumerateProfiles");
    if (onEnumerateProfiles) return onEnumerateProfiles(item);
    return Fail("EnumerateProfiles: not scripted");
  }
  Result<void> FetchLDAPPublicKey(const apptypes::AccountIdentifier& id, const Bytes& key_ring_fingerprint) override {
    Record("FetchLDAPPublicKey");
    if (onFetchLDAPPublicKey) return onFetchLDAPPublicKey(id, key_ring_fingerprint);
    return Fail("FetchLDAPPublicKey: not scripted");
  }
  Result<std::shared_ptr<client_backend::AccountRow>> GetAccountFromID( const Bytes& account_id) override {
    Record("GetAccountFromID");
    if (onGetAccountFromID) return onGetAccountFromID(account_id);
    return Fail("GetAccountFromID: not scripted");
  }
  Result<std::shared_ptr<client_backend::ChannelRow>> GetChannel( const Bytes& channel_id) override {
    Record("GetChannel");
    if (onGetChannel) return onGetChannel(channel_id);
    return Fail("GetChannel: not scripted");
  }
  Result<std::shared_ptr<client_backend::ChannelNameRow>> GetChannelName( const Bytes& channel_id) override {
    Record("GetChannelName");
    if (onGetChannelName) return onGetChannelName(channel_id);
    return Fail("GetChannelName: not scripted");
  }
  Result<std::shared_ptr<client_backend::ChannelHWMRow>> GetChannelReadHWM( const Bytes& org_id, const Bytes& channel_id) override {
    Record("GetChannelReadHWM");
    // Not tied to SetChannelReadHWM: a mark set there is read back here only if the two slots
    // share a captured variable.
    if (onGetChannelReadHWM) return onGetChannelReadHWM(org_id, channel_id);
    return Fail("GetChannelReadHWM: not scripted");
  }
  Result<std::vector<apptypes::DeviceListPubData>> GetDevices() override {
    Record("GetDevices");
    if (onGetDevices) return onGetDevices();
    return Fail("GetDevices: not scripted");
  }
  Result<std::string> GetDomainClaimLink(const Bytes& org_id) override {
    Record("GetDomainClaimLink");
    if (onGetDomainClaimLink) return onGetDomainClaimLink(org_id);
    return Fail("GetDomainClaimLink: not scripted");
  }
  Result<std::shared_ptr<client_backend::OrgRow>> GetOrg(const Bytes& org_id) override {
    Record("GetOrg");
    if (onGetOrg) return onGetOrg(org_id);
    return Fail("GetOrg: not scripted");
  }
  Result<std::shared_ptr<client_backend::AccountRow>> GetPeerAccountDataFromEmail( const std::string& username) override {
    Record("GetPeerAccountDataFromEmail");
    if (onGetPeerAccountDataFromEmail) return onGetPeerAccountDataFromEmail(username);
    return Fail("GetPeerAccountDataFromEmail: not scripted");
  }
  Result<PeerProfiles> GetPeerProfiles(const std::string& item, uint64_t since) override {
    Record("GetPeerProfiles");
    // The `since` value does not cut anything off by itself. A slot that plays repeated fetches
    // compares it with its own data, or it gives the same profiles each time.
    if (onGetPeerProfiles) return onGetPeerProfiles(item, since);
    return Fail("GetPeerProfiles: not scripted");
  }
  Result<Bytes> GetProfile(const std::string& item) override {
    Record("GetProfile");
    if (onGetProfile) return onGetProfile(item);
    return Fail("GetProfile: not scripted");
  }
  Result<std::string> GetSetupLDAPLink(const Bytes& org_id) override {
    Record("GetSetupLDAPLink");
    if (onGetSetupLDAPLink) return onGetSetupLDAPLink(org_id);
    return Fail("GetSetupLDAPLink: not scripted");
  }
  Result<int> GetUnreadCount(const Bytes& org_id, const Bytes& channel_id) override {
    Record("GetUnreadCount");
    // An answer of 0 is a success and differs from the unscripted case, which is an error. A test
    // of "nothing unread" therefore has to set the slot to return 0.
    if (onGetUnreadCount) return onGetUnreadCount(org_id, channel_id);
    return Fail("GetUnreadCount: not scripted");
  }
  Result<Bytes> GetUserProfile(const Bytes& account_id, const std::string& item) override {
    Record("GetUserProfile");
    if (onGetUserProfile) return onGetUserProfile(account_id, item);
    return Fail("GetUserProfile: not scripted");
  }
  apptypes::AccountIdentifier Identifier() override {
    Record("Identifier");
    if (onIdentifier) return onIdentifier();
    // Gives a value-initialised AccountIdentifier. The caller cannot tell it from a scripted one,
    // other than by its contents.
    return {};
  }
  Result<bool> IsMutedByPreferences(const Bytes& org_id, const Bytes& channel_id, const Bytes& sender_id) override {
    Record("IsMutedByPreferences");
    // Three byte strings of one type come in the order org, channel, sender. The answer false
    // means "not muted" and is a success; leaving the slot empty gives an error, which the caller
    // may treat in another way.
    if (onIsMutedByPreferences) return onIsMutedByPreferences(org_id, channel_id, sender_id);
    return Fail("IsMutedByPreferences: not scripted");
  }
  Bytes KeyRingFingerprint() override {
    Record("KeyRingFingerprint");
    if (onKeyRingFingerprint) return onKeyRingFingerprint();
    return {};
  }
  Bytes KeyRingPubID() override {
    Record("KeyRingPubID");
    if (onKeyRingPubID) return onKeyRingPubID();
    return {};
  }
  Result<void> LDAPBindResponse(const apptypes::AccountIdentifier& id, const std::string& secure_exchange_token, const util::SecretBytes& level2_secret) override {
    Record("LDAPBindResponse");
    if (onLDAPBindResponse) return onLDAPBindResponse(id, secure_exchange_token, level2_secret);
    return Fail("LDAPBindResponse: not scripted");
  }
  bool LDAPed() override {
    Record("LDAPed");
    if (onLDAPed) return onLDAPed();
    // For a bool, {} is false: an object with no script says the account is not LDAPed. Tests of
    // the LDAP paths set the slot to return true.
    return {};
  }
  Result<util::SecretBytes> LinkLDAPAccount(const apptypes::AccountIdentifier& id, const std::string& secure_exchange_token, const util::SecretBytes& level2_secret) override {
    Record("LinkLDAPAccount");
    if (onLinkLDAPAccount) return onLinkLDAPAccount(id, secure_exchange_token, level2_secret);
    return Fail("LinkLDAPAccount: not scripted");
  }
  Result<void> LinkToLDAP(const util::SecretBytes& ldap_password) override {
    Record("LinkToLDAP");
    // Linking does not change what LDAPed answers. A test that follows both lets this slot set a
    // captured flag and lets onLDAPed return it.
    if (onLinkToLDAP) return onLinkToLDAP(ldap_password);
    return Fail("LinkToLDAP: not scripted");
  }
  Result<void> MarkMessagesDeleted(const Bytes& org_id, const Bytes& channel_id, const std::vector<Bytes>& message_ids) override {
    Record("MarkMessagesDeleted");
    // One call is one log entry, whatever the number of messages: three ids in the list still
    // count as 1, and so does an empty list. Count the ids in the slot if the number matters.
    if (onMarkMessagesDeleted) return onMarkMessagesDeleted(org_id, channel_id, message_ids);
    return Fail("MarkMessagesDeleted: not scripted");
  }
  Result<std::string> NewAttachment(const Bytes& org_id, const std::string& path) override {
    Record("NewAttachment");
    // The path is passed on as text and no file is opened here, so it need not exist unless the
    // slot reads it.
    if (onNewAttachment) return onNewAttachment(org_id, path);
    return Fail("NewAttachment: not scripted");
  }
  Result<std::string> NewAttachmentBytes(const Bytes& org_id, const Bytes& content) override {
    Record("NewAttachmentBytes");
    if (onNewAttachmentBytes) return onNewAttachmentBytes(org_id, content);
    return Fail("NewAttachmentBytes: not scripted");
  }
  Result<Bytes> NewAutoAddToChannelsPref(const Bytes& org_id, const std::vector<Bytes>& channel_ids) override {
    Record("NewAutoAddToChannelsPref");
    if (onNewAutoAddToChannelsPref) return onNewAutoAddToChannelsPref(org_id, channel_ids);
    return Fail("NewAutoAddToChannelsPref: not scripted");
  }
  Result<Bytes> NewChannel(const Bytes& org_id, const Bytes& parent_id, const std::string& name, const std::vector<Bytes>& member_account_ids, bool direct) override {
    Record("NewChannel");
    // `parent_id` and `direct` reach the slot as given, and no rule about which combinations make
    // sense is applied. A test that wants a bad combination refused returns the error from the
    // slot.
    if (onNewChannel) return onNewChannel(org_id, parent_id, name, member_account_ids, direct);
    return Fail("NewChannel: not scripted");
  }
  Result<void> NewChannelMemberState(const Bytes& org_id, const Bytes& channel_id, const Bytes& member_account_id, uint8_t state) override {
    Record("NewChannelMemberState");
    if (onNewChannelMemberState) return onNewChannelMemberState(org_id, channel_id, member_account_id, state);
    return Fail("NewChannelMemberState: not scripted");
  }
  Result<Bytes> NewOrg(const std::string& name, const std::vector<apptypes::OrgMemberEventRequest>& members) override {
    Record("NewOrg");
    if (onNewOrg) return onNewOrg(name, members);
    return Fail("NewOrg: not scripted");
  }
  Result<quorapp::NewOrgResult> NewOrgWithRow(const std::string& name, const std::vector<apptypes::OrgMemberEventRequest>& members) override {
    Record("NewOrgWithRow");
    // Does not fall back on onNewOrg: code that calls this variant gets the error even when the
    // other slot is set, and the log keeps the two names apart. Set the slot of the variant the
    // code under test calls, or both.
    if (onNewOrgWithRow) return onNewOrgWithRow(name, members);
    return Fail("NewOrgWithRow: not scripted");
  }
  Result<void> NewOrgJoinRequest(const Bytes& org_id) override {
    Record("NewOrgJoinRequest");
    if (onNewOrgJoinRequest) return onNewOrgJoinRequest(org_id);
    return Fail("NewOrgJoinRequest: not scripted");
  }
  Result<void> NewOrgMemberState(const Bytes& org_id, const Bytes& member_account_id, uint8_t state) override {
    Record("NewOrgMemberState");
    if (onNewOrgMemberState) return onNewOrgMemberState(org_id, member_account_id, state);
    return Fail("NewOrgMemberState: not scripted");
  }
  Result<void> OrgAddMember(const Bytes& org_id, const Bytes& member_account_id, uint8_t state) override {
    Record("OrgAddMember");
    // Shares its parameters with NewOrgMemberState, so one callable fits both slots. When a test
    // must know whether a member was added or had a state changed, it looks at the recorded name.
    if (onOrgAddMember) return onOrgAddMember(org_id, member_account_id, state);
    return Fail("OrgAddMember: not scripted");
  }
  Result<StringMap> OrgPreferences(const Bytes& org_id) override {
    Record("OrgPreferences");
    if (onOrgPreferences) return onOrgPreferences(org_id);
    return Fail("OrgPreferences: not scripted");
  }
  void Pause() override {
    Record("Pause");
    // Pausing holds nothing back: operations called between Pause and Resume are logged and
    // answered as before. The log's order is what shows that work was stopped and started around
    // the right calls.
    if (onPause) return onPause();
    return;
  }
  Result<bool> PeerVerificationHash(const std::string& peer_username, const Bytes& peer_key_ring_fingerprint, const Bytes& provided_hash) override {
    Record("PeerVerificationHash");
    // There are three outcomes to script: true, false and an error. False says the provided hash
    // did not match, while an error says that no comparison was made, and callers may report the
    // two differently.
    if (onPeerVerificationHash) return onPeerVerificationHash(peer_username, peer_key_ring_fingerprint, provided_hash);
    return Fail("PeerVerificationHash: not scripted");
  }
  Result<void> Ping() override {
    Record("Ping");
    if (onPing) return onPing();
    return Fail("Ping: not scripted");
  }
  search::Overview PollSearch(const std::string& search_id) override {
    Record("PollSearch");
    // The slot runs anew on each poll, so one that builds the same Overview every time shows no
    // progress. For a search that moves on, capture a counter and choose by it: one Overview on
    // call 1, another on call 2.
    if (onPollSearch) return onPollSearch(search_id);
    return {};
  }
  Result<void> ProvisionNewDevice() override {
    Record("ProvisionNewDevice");
    if (onProvisionNewDevice) return onProvisionNewDevice();
    return Fail("ProvisionNewDevice: not scripted");
  }
  void Resume() override {
    Record("Resume");
    if (onResume) return onResume();
    return;
  }
  Result<void> RotateChannelSessionKey(const Bytes& org_id, const Bytes& channel_id) override {
    Record("RotateChannelSessionKey");
    // A later SendMessage is not affected by the rotation. To check that the rotation comes before
    // the send, compare the positions of the two names in Calls().
    if (onRotateChannelSessionKey) return onRotateChannelSessionKey(org_id, channel_id);
    return Fail("RotateChannelSessionKey: not scripted");
  }
  RowList<client_backend::MessageRow> Search(const Bytes& org_id, const Bytes& channel_id, const std::string& text) override {
    Record("Search");
    // The result is a bare row list, so a search that goes wrong cannot be scripted here, and an
    // unscripted call looks the same as one without matches. CallCount("Search") shows whether it
    // was called.
    if (onSearch) return onSearch(org_id, channel_id, text);
    return {};
  }
  search::MessageContext SearchMessageContext(const std::string& search_id, const std::string& channel_id, const std::string& message_id, int64_t before, int64_t after) override {
    Record("SearchMessageContext");
    // The ids are declared as std::string, unlike the Bytes of Search, and are forwarded without
    // any decoding. A slot compares them in the form the caller wrote them.
    if (onSearchMessageContext) return onSearchMessageContext(search_id, channel_id, message_id, before, after);
    return {};
  }
  search::MessageResults SearchMessageResults(const std::string& search_id, const std::string& org_id, const std::string& channel_id, search::SumT start, search::SumT stop) override {
    Record("SearchMessageResults");
    // `start` and `stop` are not checked or clamped to the scripted data. The slot itself must
    // cope with a range past its end or with start above stop.
    if (onSearchMessageResults) return onSearchMessageResults(search_id, org_id, channel_id, start, stop);
    return {};
  }
  Result<SentMessage> SendMessage( const Bytes& org_id, const Bytes& channel_id, const std::string& text, const nlohmann::json* other_data, const std::vector<apptypes::LabeledAttachmentPubID>& attachments, const std::vector<Bytes>& notify_account_ids) override {
    Record("SendMessage");
    if (onSendMessage) return onSendMessage(org_id, channel_id, text, other_data, attachments, notify_account_ids);
    return Fail("SendMessage: not scripted");
  }
  Result<void> SetAccountLock(const apptypes::AccountIdentifier& id, int64_t lock_type) override {
    Record("SetAccountLock");
    // The lock type is a wide integer passed on as it is, so a value outside the known kinds
    // reaches the slot and can be checked there.
    if (onSetAccountLock) return onSetAccountLock(id, lock_type);
    return Fail("SetAccountLock: not scripted");
  }
  Result<void> SetAccountPreferences(const StringMap& set,
                                     const std::optional<std::vector<std::string>>& clear) override {
    Record("SetAccountPreferences");
    if (onSetAccountPreferences) return onSetAccountPreferences(set, clear);
    return Fail("SetAccountPreferences: not scripted");
  }
  Result<void> SetChannelReadHWM(const Bytes& org_id, const Bytes& channel_id, const Bytes& message_id) override {
    Record("SetChannelReadHWM");
    // The arguments run org, channel, message, all Bytes. Whether the mark may move backwards is
    // not decided here; a slot that cares compares the new id with the one it last stored.
    if (onSetChannelReadHWM) return onSetChannelReadHWM(org_id, channel_id, message_id);
    return Fail("SetChannelReadHWM: not scripted");
  }
  Result<void> SetChannelRetentionPolicy(const Bytes& org_id, const Bytes& channel_id, int32_t max_days, int32_t max_messages) override {
    Record("SetChannelRetentionPolicy");
    // Two numbers of the same type stand side by side, days first and messages second. Scripted
    // with (30, 1000), a slot that names them in reverse sees 1000 days and 30 messages and still
    // compiles.
    if (onSetChannelRetentionPolicy) return onSetChannelRetentionPolicy(org_id, channel_id, max_days, max_messages);
    return Fail("SetChannelRetentionPolicy: not scripted");
  }
  Result<void> SetDeviceAuthorized(const Bytes& device_id, bool authorized) override {
    Record("SetDeviceAuthorized");
    if (onSetDeviceAuthorized) return onSetDeviceAuthorized(device_id, authorized);
    return Fail("SetDeviceAuthorized: not scripted");
  }
  Result<void> SetDeviceName(const std::string& device_name) override {
    Record("SetDeviceName");
    if (onSetDeviceName) return onSetDeviceName(device_name);
    return Fail("SetDeviceName: not scripted");
  }
  Result<void> SetDeviceNotifyToken(const std::string& notify_token) override {
    Record("SetDeviceNotifyToken");
    if (onSetDeviceNotifyToken) return onSetDeviceNotifyToken(notify_token);
    return Fail("SetDeviceNotifyToken: not scripted");
  }
  Result<void> SetOrgMemberState(const Bytes& org_id, const std::vector<Bytes>& member_account_ids, uint8_t state) override {
    Record("SetOrgMemberState");
    // Takes a list where NewOrgMemberState takes one account, and the whole batch makes a single
    // log entry. With only a Result<void> to give, the slot answers for the batch as a whole and
    // not for each member.
    if (onSetOrgMemberState) return onSetOrgMemberState(org_id, member_account_ids, state);
    return Fail("SetOrgMemberState: not scripted");
  }
  Result<void> SetOrgPreferences(const Bytes& org_id, const StringMap& set, const std::vector<std::string>& clear) override {
    Record("SetOrgPreferences");
    if (onSetOrgPreferences) return onSetOrgPreferences(org_id, set, clear);
    return Fail("SetOrgPreferences: not scripted");
  }
  Result<void> SetProfile(const std::string& item, const Bytes& content) override {
    Record("SetProfile");
    if (onSetProfile) return onSetProfile(item, content);
    return Fail("SetProfile: not scripted");
  }
  Result<LDAPAccountSetup> SetupLDAPAccount(const apptypes::AccountIdentifier& id, const std::string& phone_number, const Bytes& totp_verifier) override {
    Record("SetupLDAPAccount");
    if (onSetupLDAPAccount) return onSetupLDAPAccount(id, phone_number, totp_verifier);
    return Fail("SetupLDAPAccount: not scripted");
  }
  Result<void> StartAttachmentDownload(const Bytes& attachment_id, const Bytes& org_id, const Bytes& channel_id, const Bytes& message_id) override {
    Record("StartAttachmentDownload");
    // The order here is attachment, org, channel, message, whereas StoredAttachmentPath takes the
    // org first and the attachment second. A callable shared between attachment slots has to allow
    // for that.
    if (onStartAttachmentDownload) return onStartAttachmentDownload(attachment_id, org_id, channel_id, message_id);
    return Fail("StartAttachmentDownload: not scripted");
  }
  Result<Bytes> StartD2DRendezvous() override {
    Record("StartD2DRendezvous");
    if (onStartD2DRendezvous) return onStartD2DRendezvous();
    return Fail("StartD2DRendezvous: not scripted");
  }
  search::Overview StartSearch(const std::string& search_id, const std::string& url, const search::SearchOptions& options) override {
    Record("StartSearch");
    // The new search is not registered anywhere, so PollSearch does not know its id. A full run
    // scripts both slots, and onDestroySearch too if the end of the search is to be seen.
    if (onStartSearch) return onStartSearch(search_id, url, options);
    return {};
  }
  Result<NotifyChan> StartUp(const apptypes::AccountIdentifier& id) override {
    Record("StartUp");
    // Gives out only what the slot returns. NotifyChan can be null, so a slot that answers with a
    // null channel reports a successful start with nothing to wait on; tests of the notification
    // path return a real one and keep a copy to send through.
    if (onStartUp) return onStartUp(id);
    return Fail("StartUp: not scripted");
  }
  Result<void> Stop() override {
    Record("Stop");
    // Has a Result, unlike Pause and Resume, and so fails when unscripted. Code under test that
    // shuts down through here needs the slot set if its shutdown is to succeed.
    if (onStop) return onStop();
    return Fail("Stop: not scripted");
  }
  Result<std::string> StoredAttachmentPath(const Bytes& org_id, const Bytes& attachment_id) override {
    Record("StoredAttachmentPath");
    if (onStoredAttachmentPath) return onStoredAttachmentPath(org_id, attachment_id);
    return Fail("StoredAttachmentPath: not scripted");
  }
  Result<void> UntrustLDAPPublicKey(const apptypes::AccountIdentifier& id) override {
    Record("UntrustLDAPPublicKey");
    if (onUntrustLDAPPublicKey) return onUntrustLDAPPublicKey(id);
    return Fail("UntrustLDAPPublicKey: not scripted");
  }
  Result<void> UpdateAttachmentPath(const Bytes& attachment_id, const std::string& new_name) override {
    Record("UpdateAttachmentPath");
    if (onUpdateAttachmentPath) return onUpdateAttachmentPath(attachment_id, new_name);
    return Fail("UpdateAttachmentPath: not scripted");
  }
  Result<Bytes> VerificationHash() override {
    Record("VerificationHash");
    // Nothing ties this hash to the one PeerVerificationHash is given. A test of the whole
    // exchange scripts both from one constant.
    if (onVerificationHash) return onVerificationHash();
    return Fail("VerificationHash: not scripted");
  }
  Result<void> VerifyPeerKeyRing(const Bytes& peer_account_id, const Bytes& peer_key_ring_id, const std::string& method) override {
    Record("VerifyPeerKeyRing");
    if (onVerifyPeerKeyRing) return onVerifyPeerKeyRing(peer_account_id, peer_key_ring_id, method);
    return Fail("VerifyPeerKeyRing: not scripted");
  }
 private:
  void Record(const char* operation) {
    // The lock covers the append alone and ends with this method, before the caller touches its
    // slot. Slow or blocking slots therefore hold up neither other operations nor Calls().
    std::lock_guard lock(mu_);
    calls_.emplace_back(operation);
  }

  // Mutable, so that the const readers Calls and CallCount can lock it. It guards calls_ and not
  // the slots.
  mutable std::mutex mu_;
  // Only ever grows: there is no reset, so a test that reuses one object compares counts before
  // and after the step it is about.
  std::vector<std::string> calls_;
};

}  // namespace quor::testing
