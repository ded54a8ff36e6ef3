#pragma once

// Attachments: the attachment rows of a store, its persistent upload and download queues,
// and the path of an attachment's decrypted copy.
//
// An attachment row describes one encrypted file (its id, length, digest, MAC and key) and
// where its decrypted copy lies; the ingestion of a message stores the rows its body
// lists. The queues hold the transfers still to be made: a row is pending until it is
// marked complete (it then stays in its table) or deleted.
//
// An Attachments object holds only its store and may be made wherever it is needed. Every
// operation may be called from any task; those that take a WriteTx run inside the caller's
// open write, the others open a write of their own and must be called without any
// transaction of this store open.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/rows/attachment_rows.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quor::client_backend {

class Attachments {
 public:
  // The attachments of `store`, which must outlive this object.
  explicit Attachments(ClientBackend& store) : store_(store) {}

  // Stores an attachment row in the caller's write; an id stored already is no error and
  // keeps the stored row.
  Result<void> StoreAttachment(WriteTx& tx, BytesView id, uint64_t creation_time,
                               std::string_view plaintext_path, int64_t ciphertext_length,
                               BytesView ciphertext_digest, BytesView ciphertext_mac,
                               BytesView encryption_key);
  // Queues an upload / a download in the caller's write, pending. An id queued already:
  // quorapperr::NoRowsAffected and no row.
  Result<std::shared_ptr<AttachmentUploadRow>> StoreAttachmentUpload(WriteTx& tx, BytesView id,
                                                                     BytesView org,
                                                                     uint64_t start_time);
  Result<std::shared_ptr<AttachmentDownloadRow>> StoreAttachmentDownload(WriteTx& tx, BytesView id,
                                                                         BytesView org,
                                                                         BytesView channel,
                                                                         BytesView message,
                                                                         uint64_t start_time);
  // Pending queue rows, oldest start first.
  Result<std::vector<std::shared_ptr<AttachmentUploadRow>>> EnumerateAttachmentUploadQueueRows();
  Result<std::vector<std::shared_ptr<AttachmentDownloadRow>>> EnumerateAttachmentDownQueueRows();
  // Each in a write of its own. An unknown id is no error.
  Result<void> MarkAttachmentUploadComplete(BytesView id);
  Result<void> MarkAttachmentDownloadComplete(BytesView id);
  // Removes a pending queue row, in a write of its own; quorapperr::NoRowsAffected when
  // there is none (unknown or complete).
  Result<void> DeleteAttachmentUpload(BytesView id);
  Result<void> DeleteAttachmentDownload(BytesView id);
  // Sets the stored decrypted-copy path, in a write of its own; the row cache forgets the
  // row, so that the next lookup sees the path.
  Result<void> SetAttachmentPlaintextFilePath(BytesView id, std::string_view path);
  // Moves the decrypted copy of `row` to `new_path` and stores the new path in a write of
  // its own; the file is moved back when the store fails (AttachmentRow.UpdatePlaintextPath).
  // `row` keeps its old path; the row cache forgets the row. `held`, when given, is a write
  // the caller opened (and may have read in) that is used instead, and closed here: with
  // it nothing can change the store between the caller's reads and the move.
  Result<void> UpdatePlaintextPath(AttachmentRow& row, const std::string& new_path,
                                   std::unique_ptr<WriteTx> held = nullptr);

 private:
  Result<void> markTransferComplete(std::string_view sql, BytesView id);
  Result<void> deletePendingTransfer(std::string_view table, BytesView id);

  ClientBackend& store_;
};

}  // namespace quor::client_backend
