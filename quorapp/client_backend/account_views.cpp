// The store side of the account, key ring and organisation record views, and the lookups
// and key pairs of those rows.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/client_backend_internal.h"
#include "quorapp/client_backend/hex_text.h"
#include "quorapp/client_backend/view_helpers.h"
#include "quorapp/storage/storage.h"

namespace quor::client_backend {

// ---- Account ----

Result<std::shared_ptr<ProfileRow>> ClientBackend::Profile(const AccountRow& account,
                                                           std::string_view item) {
  // Declared outside the block because it has to outlive the read that fills it.
  Bytes id;
  {
    QUOR_TRY_ASSIGN(auto tx, StartReadTransaction());
    auto scanned = tx->QueryRow("select id from profile_items where author=? and item=?",
                                {dbutil::Blob(account.Id), dbutil::Text(item)})
                       .Scan({dbutil::Dest::Blob(&id)});
    // Closed before the lookup, which opens a read of its own.
    (void)tx->Close();
    // The scan's result is kept and tested only after Close, so a missing item or a failed query
    // still closes the transaction before the error is returned.
    QUOR_TRY(scanned);
  }
  return FindProfileRowByHash(id);
}

Result<std::shared_ptr<AccountKeyRingRow>> ClientBackend::LatestKeyRingRow(
    const AccountRow& account) {
  // This row is never stored: it is a pattern whose type and Parent tell getLastChildFromTable
  // what to look for, and RowAs turns the row found back into its own type.
  auto child = std::make_shared<AccountKeyRingRow>();
  child->Parent = account.Id;
  return RowAs<AccountKeyRingRow>(getLastChildFromTable(child));
}

Result<std::shared_ptr<AccountKeyRingRow>> ClientBackend::AccountKeyRingRowAtTime(
    const AccountRow& account, uint64_t t) {
  // With rings created at 10 and 100, t = 50 gives the ring of 10, and t = 5 gives ErrNoRows with
  // "No such event". The second id is empty because a key ring list is keyed by the account alone.
  QUOR_TRY_ASSIGN(AtTimeHit hit,
                  keptHashAtTime(
                      account, AtTimeKind::kKeyRing, account.Id, {},
                      [] { return std::make_shared<AccountKeyRingRow>(); },
                      "where parent=? order by creation_time desc", t,
                      [&] { return ArgList{OwnedArg::Blob(account.Id)}; }));
  // hit.hash points into the list that `hit` also holds, so `hit` must live until this look-up is
  // done, even if the cache forgets the list meanwhile.
  return FindAccountKeyRingRowByHash(*hit.hash);
}

Result<void> ClientBackend::IsMyKeyRing(const AccountKeyRingRow& key_ring) {
  // Failing to find the local account is returned as its own error, so an error from this method
  // does not by itself mean that the ring belongs to someone else.
  QUOR_TRY_ASSIGN(std::shared_ptr<AccountRow> local, GetLocalAccountRow());
  if (local->Id == key_ring.Parent) return Ok();
  return Failf("KeyRing %s does not have %s as parent account", LowerHex(key_ring.Id).c_str(),
               LowerHex(local->Id).c_str());
}

// ---- Organisation ----

Result<std::shared_ptr<OrgMemberEventRow>> ClientBackend::LastMemberEventRow(const OrgRow& org) {
  auto child = std::make_shared<OrgMemberEventRow>();
  child->Parent = org.Id;
  return RowAs<OrgMemberEventRow>(getLastChildFromTable(child));
}

Result<std::shared_ptr<OrgMemberEventRow>> ClientBackend::OrgMemberEventRowAtTime(const OrgRow& org,
                                                                                  BytesView account,
                                                                                  uint64_t t) {
  // The last stored member event of the account created at or before t, from its member
  // events in reverse storing order (every message checks it).
  QUOR_TRY_ASSIGN(AtTimeList events,
                  keptAtTimeList(AtTimeKind::kOrgMember, account, org.Id,
                                 [] { return std::make_shared<OrgMemberEventRow>(); },
                                 "where account=? and parent=? order by rowid desc",
                                [&] {
                                  // Called only when neither the batch nor the cache has the list,
                                  // so a hit builds no arguments. Their order must follow the
                                  // placeholders: account first, then parent.
                                  return ArgList{OwnedArg::Blob(account), OwnedArg::Blob(org.Id)};
                                }));
  // The pointer leads into the vector owned by `events`, which therefore has to stay in scope
  // until the row is found. Null means that no member event was in force at t, reported as zero
  // rows.
  const Bytes* hash = SearchAtTimeList(*events, t);
  if (hash == nullptr) return WrongNumberOfRows(0);
  return FindOrgMemberEventRowByHash(*hash);
}

Result<std::shared_ptr<OrgMemberEventRow>> ClientBackend::LastOrgMemberEventRowAtTime(
    const OrgRow& org, uint64_t t) {
  // Covers the member events of the whole organisation, not of one account, and reads the table
  // directly instead of a kept list. Storing order decides, not time: with events stored at times
  // 10, 30 and 20, t = 35 returns the one of 20, and t = 15 the one of 10.
  return OneRowAs<OrgMemberEventRow>(
      EnumerateRowsSimple([] { return std::make_shared<OrgMemberEventRow>(); },
                          "where parent=? and creation_time <= ? order by rowid desc limit 1",
                          ArgList{OwnedArg::Blob(org.Id), t}));
}

// ---- Rows named by a row ----

Result<std::shared_ptr<ServerRow>> ClientBackend::ParentRow(const AccountRow& account) {
  return FindServerRowByHash(account.Parent);
}
Result<std::shared_ptr<AccountRow>> ClientBackend::ParentRow(const AccountKeyRingRow& key_ring) {
  return FindAccountRowByHash(key_ring.Parent);
}
Result<std::shared_ptr<ServerRow>> ClientBackend::ParentRow(const OrgRow& org) {
  // The organisation's server is reached through its author: first the author's account, then that
  // account's parent. If the author's account is not stored, the look-up fails here.
  QUOR_TRY_ASSIGN(std::shared_ptr<AccountRow> author, FindAccountRowByHash(org.Author));
  return ParentRow(*author);
}
Result<std::shared_ptr<OrgRow>> ClientBackend::ParentRow(const OrgMemberEventRow& event) {
  return FindOrgRowByHash(event.Parent);
}
Result<std::shared_ptr<OrgRow>> ClientBackend::ParentRow(const ChannelRow& channel) {
  return FindOrgRowByHash(channel.Parent);
}
Result<std::shared_ptr<ChannelRow>> ClientBackend::ParentRow(const ChannelMemberEventRow& event) {
  return FindChannelRowByHash(event.Parent);
}
Result<std::shared_ptr<ChannelRow>> ClientBackend::ParentRow(const ChannelSessionKeyRow& key) {
  return FindChannelRowByHash(key.Parent);
}
Result<std::shared_ptr<ChannelSessionKeyRow>> ClientBackend::ParentRow(
    const ChannelSessionKeyShareRow& share) {
  // One step up from a share is the session key, not the channel; the channel takes a second
  // ParentRow call on the result.
  return FindChannelSessionKeyRowByHash(share.Parent);
}
Result<std::shared_ptr<ChannelRow>> ClientBackend::ParentRow(
    const ChannelRetentionPolicyRow& policy) {
  // A policy's Parent is a session key, so the channel is found in two look-ups, through the key.
  QUOR_TRY_ASSIGN(std::shared_ptr<ChannelSessionKeyRow> key,
                  FindChannelSessionKeyRowByHash(policy.Parent));
  return ParentRow(*key);
}
Result<std::shared_ptr<AccountKeyRingRow>> ClientBackend::GetAuthorKeyRingRow(const OrgRow& org) {
  return FindAccountKeyRingRowByHash(org.Author_keyring);
}
Result<std::shared_ptr<AccountKeyRingRow>> ClientBackend::GetAuthorKeyRingRow(
    const ChannelRow& channel) {
  return FindAccountKeyRingRowByHash(channel.Author_keyring);
}
Result<std::shared_ptr<AccountRow>> ClientBackend::RecipientRow(
    const ChannelSessionKeyShareRow& share) {
  return FindAccountRowByHash(share.Recipient);
}

}  // namespace quor::client_backend
