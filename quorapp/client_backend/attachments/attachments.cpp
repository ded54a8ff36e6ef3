// Attachment rows, the persistent upload and download queues, and the decrypted copy's path.

#include "quorapp/client_backend/attachments/attachments.h"

#include "quorapp/client_backend/client_backend_internal.h"
#include "quorapp/client_backend/hex_text.h"
#include "quorapp/client_backend/type_name.h"
#include "quorapp/quorapperr/quorapperr.h"
#include "quorlib/quorlog/log.h"

#include <filesystem>

namespace quor::client_backend {
namespace {

// Keeps the attachment rows and the two transfer queues of a store, and moves a decrypted copy on
// disk in step with its stored path. The storing methods work inside the caller's write through
// the store's storeRow, while completing, deleting and setting a path run one SQL statement in a
// write of their own through ExecInOwnWrite. A queue row counts as pending while its
// completed_time is null or 0; listing and deleting both use that test, so a completed row drops
// out of both. UpdatePlaintextPath spans file system and database, so it undoes the rename when
// the database part fails.
constexpr const char* kPendingQueue =
    "where completed_time is null or completed_time=0 order by start_time asc";
constexpr const char* kUpdatePlaintextPath =
    "update attachment\n\t\t\t set plaintext_file_path = ?\n\t\t\t where id = ?";

// A transfer queue's pending rows, as type T.
template <class T>
Result<std::vector<std::shared_ptr<T>>> PendingRows(ClientBackend& b, const char* failure) {
  // The lambda supplies an empty T for the store to fill, and the rows come back under a common
  // base type. Rows with the same start_time have no second sort key, so their relative order is
  // not fixed.
  QUOR_TRY_ASSIGN(auto rows,
                  b.EnumerateRowsSimple([] { return std::make_shared<T>(); }, kPendingQueue, {}));
  std::vector<std::shared_ptr<T>> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // One row of another type fails the whole listing; no partial list is returned.
    auto typed = std::dynamic_pointer_cast<T>(row);
    if (!typed)
      return Failf("%s failed: Got the wrong type of row: %s", failure, TypeNameOf(*row).c_str());
    out.push_back(std::move(typed));
  }
  return out;
}

// Runs one statement in a write of its own, which is closed (committed) on every way out.
Result<dbutil::ExecResult> ExecInOwnWrite(ClientBackend& b, const std::string& sql,
                                          dbutil::Args args) {
  QUOR_TRY_ASSIGN(auto tx, b.StartWriteTransaction());
  auto result = tx->Exec(sql, args);
  // Closed before either result is looked at, so a failed statement does not leave the write open.
  auto closed = tx->Close();
  // When both the statement and the close fail, the caller gets the statement's error, which is
  // the earlier cause.
  if (!result) return Fail(result.error());
  if (!closed) return Fail(closed.error());
  return *result;
}

}  // namespace

Result<void> Attachments::StoreAttachment(WriteTx& tx, BytesView id, uint64_t creation_time,
                                          std::string_view plaintext_path,
                                          int64_t ciphertext_length, BytesView ciphertext_digest,
                                          BytesView ciphertext_mac, BytesView encryption_key) {
  auto row = std::make_shared<AttachmentRow>();
  row->Id = Bytes(id);
  row->Creation_time = creation_time;
  row->Plaintext_file_path = std::string(plaintext_path);
  row->Ciphertext_length = ciphertext_length;
  row->Ciphertext_digest = Bytes(ciphertext_digest);
  row->Ciphertext_mac = Bytes(ciphertext_mac);
  row->Encryption_key = Bytes(encryption_key);
  // The flag that storeRow returns is dropped here on purpose of the contract: an id already
  // present counts as success, while the two queue methods below turn the same flag into an error.
  QUOR_TRY(BackendInternals(store_).storeRow(tx, row));
  return Ok();
}

Result<std::shared_ptr<AttachmentUploadRow>> Attachments::StoreAttachmentUpload(
    WriteTx& tx, BytesView id, BytesView org, uint64_t start_time) {
  // The completion time is left unset, and that is what makes the new row pending.
  auto row = std::make_shared<AttachmentUploadRow>();
  row->Id = Bytes(id);
  row->Org = Bytes(org);
  row->Start_time = start_time;
  QUOR_TRY_ASSIGN(bool stored, BackendInternals(store_).storeRow(tx, row));
  // A false flag means that nothing was inserted because the id is queued already. The row built
  // above is then discarded, so the caller never holds a row the table does not have.
  if (!stored) return Fail(quorapperr::NoRowsAffected);
  return row;
}

Result<std::shared_ptr<AttachmentDownloadRow>> Attachments::StoreAttachmentDownload(
    WriteTx& tx, BytesView id, BytesView org, BytesView channel, BytesView message,
    uint64_t start_time) {
  auto row = std::make_shared<AttachmentDownloadRow>();
  row->Id = Bytes(id);
  row->Org = Bytes(org);
  row->Channel = Bytes(channel);
  row->Message = Bytes(message);
  row->Start_time = start_time;
  QUOR_TRY_ASSIGN(bool stored, BackendInternals(store_).storeRow(tx, row));
  // Same rule as for uploads: a row is handed out only if this call inserted it.
  if (!stored) return Fail(quorapperr::NoRowsAffected);
  return row;
}

Result<std::vector<std::shared_ptr<AttachmentUploadRow>>>
Attachments::EnumerateAttachmentUploadQueueRows() {
  return PendingRows<AttachmentUploadRow>(store_, "EnumearteAttachmentUploadQueueRows");
}

Result<std::vector<std::shared_ptr<AttachmentDownloadRow>>>
Attachments::EnumerateAttachmentDownQueueRows() {
  return PendingRows<AttachmentDownloadRow>(store_, "EnumearteAttachmentDownloadQueueRows");
}

// The statement must take the time as its first parameter and the id as its second. The number of
// changed rows is not looked at, so an unknown id succeeds, and completing a row again overwrites
// its earlier time.
Result<void> Attachments::markTransferComplete(std::string_view sql, BytesView id) {
  int64_t now = quortime::CurrentMillisecondsSinceUnix();
  QUOR_TRY(
      ExecInOwnWrite(store_, std::string(sql), {static_cast<long long>(now), dbutil::Blob(id)}));
  return Ok();
}

Result<void> Attachments::MarkAttachmentUploadComplete(BytesView id) {
  return markTransferComplete(
      "update attachment_upload_queue\n\t\t\t set completed_time = ?\n\t\t\t where id = ?", id);
}

Result<void> Attachments::MarkAttachmentDownloadComplete(BytesView id) {
  return markTransferComplete(
      "update attachment_download_queue\n\t\t\t set completed_time = ?\n\t\t\t where id = ?", id);
}

// The table name goes into the SQL text because a name cannot be bound as a parameter; both
// callers pass a fixed literal. The parentheses matter: "and" binds tighter than "or", so without
// them every row with completed_time 0 would be deleted, whatever its id.
Result<void> Attachments::deletePendingTransfer(std::string_view table, BytesView id) {
  // Only a pending row of the id may go: the id condition and the pending condition are
  // joined as one.
  std::string sql = "delete from " + std::string(table) +
                    " where id = ? and (completed_time is null or completed_time=0)";
  QUOR_TRY_ASSIGN(auto result, ExecInOwnWrite(store_, sql, {dbutil::Blob(id)}));
  // The write has already been closed by now; a count of zero only tells the caller that no
  // pending row had this id.
  if (result.rows_affected == 0) return Fail(quorapperr::NoRowsAffected);
  return Ok();
}

Result<void> Attachments::DeleteAttachmentUpload(BytesView id) {
  return deletePendingTransfer("attachment_upload_queue", id);
}

Result<void> Attachments::DeleteAttachmentDownload(BytesView id) {
  return deletePendingTransfer("attachment_download_queue", id);
}

// Changes the stored path alone and moves no file, unlike UpdatePlaintextPath. An id without a row
// is no error, since the changed-row count is not checked.
Result<void> Attachments::SetAttachmentPlaintextFilePath(BytesView id, std::string_view path) {
  // The cached row, shared with other readers, is not written: the write's close has the
  // row cache forget it (TxManagerOptions::onChangedRows), and the next lookup reads the
  // stored path.
  QUOR_TRY(ExecInOwnWrite(store_, kUpdatePlaintextPath, {dbutil::Text(path), dbutil::Blob(id)}));
  return Ok();
}

// The order is rename, update, close. The file goes first so that a failed rename leaves nothing
// to undo in the database, and each later failure goes through rollBack. Ownership of `held`
// passes to this method, which closes it on the failed-rename path as well.
Result<void> Attachments::UpdatePlaintextPath(AttachmentRow& row, const std::string& new_path,
                                              std::unique_ptr<WriteTx> held) {
  const std::string old_path = row.Plaintext_file_path;
  quorlog::Logf("Renaming attachmend %s: %s -> %s", LowerHex(row.Id).c_str(), old_path.c_str(),
                new_path.c_str());
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing.
  std::filesystem::rename(old_path, new_path, ec);
  if (ec) {
    if (held) (void)held->Close();  // nothing written
    return Failf("rename %s %s: %s", old_path.c_str(), new_path.c_str(), ec.message().c_str());
  }

  // Returns the original cause even when renaming back fails as well. In that case the file stays
  // at new_path while the store still names old_path, and the log line is the only sign of it.
  auto rollBack = [&](const Error& cause) {
    quorlog::Log("Rolling back to the old filename");
    std::error_code back;
    std::filesystem::rename(new_path, old_path, back);
    if (back) {
      quorlog::Logf("ERROR: Attachment left in an inconsistent state! Renaming back failed: %s",
                    back.message().c_str());
    }
    return Fail(cause);
  };

  // Only one branch is evaluated, so no second write is started while the caller's is open.
  // Without `held`, the write starts after the rename and is not open during the file operation.
  Result<std::unique_ptr<WriteTx>> tx =
      held ? Result<std::unique_ptr<WriteTx>>(std::move(held)) : store_.StartWriteTransaction();
  if (!tx) {
    quorlog::Logf("Error starting a write transaction: %s", tx.error().c_str());
    return rollBack(tx.error());
  }
  auto updated = (*tx)->Exec(kUpdatePlaintextPath, {dbutil::Text(new_path), dbutil::Blob(row.Id)});
  // As in ExecInOwnWrite, the close comes before the checks, so the write has ended by the time
  // rollBack touches the file.
  auto closed = (*tx)->Close();
  if (!updated) {
    quorlog::Logf("Error updating the attachment's plaintext path: %s", updated.error().c_str());
    return rollBack(updated.error());
  }
  // A failed close means the new path cannot be counted as stored, so the file goes back even
  // though the statement itself succeeded.
  if (!closed) {
    quorlog::Logf("Error committing the attachment's plaintext path: %s", closed.error().c_str());
    return rollBack(closed.error());
  }
  return Ok();
}

}  // namespace quor::client_backend
