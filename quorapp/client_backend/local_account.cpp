// The single-purpose tables of the account database: the local account and device, the
// sync delta, integration profiles and the directory mark.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/hex_text.h"

namespace quor::client_backend {
namespace {

// Reads one row of the account database in a read of its own.
template <class F>
Result<void> ReadOne(ClientBackend& b, F&& read) {
  QUOR_TRY_ASSIGN(auto tx, b.StartReadTransaction());
  auto result = read(*tx);
  (void)tx->Close();
  return result;
}

}  // namespace

Result<void> ClientBackend::StoreLocalAccount(WriteTx& tx, BytesView id) {
  std::lock_guard lock(localAccountMu_);
  auto row = std::make_shared<LocalAccountRow>();
  row->Id = Bytes(id);
  QUOR_TRY(storeRow(tx, row));
  return Ok();
}

// The lock is not held while the read starts: a read may wait for the writing task
// (TransactionManager::HoldReads), which asks for this id too. An id read while the
// remembered one was forgotten (a discarded write) is not remembered.
Result<Bytes> ClientBackend::getLocalAccountId() {
  uint64_t forgets = 0;
  {
    std::lock_guard lock(localAccountMu_);
    if (localAccountId_) return *localAccountId_;
    forgets = localAccountForgets_;
  }
  Bytes id;
  QUOR_TRY(ReadOne(*this, [&](ReadTx& tx) {
    return tx.QueryRow("select id from local_account").Scan({dbutil::Dest::Blob(&id)});
  }));
  std::lock_guard lock(localAccountMu_);
  if (localAccountForgets_ == forgets) localAccountId_ = id;
  return id;
}

Result<std::shared_ptr<AccountRow>> ClientBackend::GetLocalAccountRow() {
  QUOR_TRY_ASSIGN(Bytes id, getLocalAccountId());
  return FindAccountRowByHash(id);
}

Result<Bytes> ClientBackend::GetLocalDeviceID() {
  Bytes id;
  QUOR_TRY(ReadOne(*this, [&](ReadTx& tx) {
    return tx.QueryRow("select id from local_device").Scan({dbutil::Dest::Blob(&id)});
  }));
  return id;
}

Result<LocalDeviceAuth> ClientBackend::GetLocalDeviceAuth() {
  LocalDeviceAuth auth;
  QUOR_TRY(ReadOne(*this, [&](ReadTx& tx) {
    return tx.QueryRow("select id, server_hint, auth_public_key from local_device")
        .Scan({dbutil::Dest::Blob(&auth.DeviceHashID), dbutil::Dest::Blob(&auth.ServerHint),
               dbutil::Dest::Blob(&auth.AuthPubKey)});
  }));
  return auth;
}

Result<void> ClientBackend::SetSyncDelta(WriteTx& tx, BytesView delta) {
  int64_t now = quortime::CurrentMillisecondsSinceUnix();
  QUOR_TRY(tx.Exec(
      "insert or replace into sync_details (lock, sync_delta, sync_time)\n\t\t\tvalues ('X', ?, ?)",
      {dbutil::Blob(delta), static_cast<long long>(now)}));
  return Ok();
}

Result<SyncDelta> ClientBackend::GetSyncDelta() {
  SyncDelta out;
  int64_t ms = 0;
  QUOR_TRY(ReadOne(*this, [&](ReadTx& tx) {
    return tx.QueryRow("select sync_delta, sync_time from sync_details")
        .Scan({dbutil::Dest::Blob(&out.Delta), &ms});
  }));
  out.Time = quortime::FromMillisecondsSinceUnix(ms);
  return out;
}

Result<void> ClientBackend::StoreIntegrationProfile(WriteTx& tx,
                                                    const types::IntegrationProfile& profile) {
  auto r = tx.Exec("insert into integration_profile(id, content) values(?, ?)",
                   {dbutil::Blob(profile.IntegrationPubID), dbutil::Blob(profile.Content)});
  if (!r) {
    return Fail(
        r.error().WithText(Sprintf("error inserting integration profile (id=%s): %s",
                                   LowerHex(profile.IntegrationPubID).c_str(), r.error().c_str())));
  }
  return Ok();
}

Result<void> ClientBackend::MarkLDAPed(WriteTx& tx, bool linked) {
  QUOR_TRY(tx.Exec(linked ? "insert into ldaped values(1)" : "delete from ldaped"));
  return Ok();
}

Result<bool> ClientBackend::GetLDAPed() {
  auto tx = StartReadTransaction();
  if (!tx) return Fail(tx.error().Wrap("backend.StartReadTransaction"));
  int64_t value = 0;
  auto scanned = (*tx)->QueryRow("select 1 from ldaped").Scan({&value});
  (void)(*tx)->Close();
  if (!scanned) {
    return Fail(
        scanned.error().WithText(Sprintf("Error getting ldaped: %s", scanned.error().c_str())));
  }
  return value == 1;
}

}  // namespace quor::client_backend
