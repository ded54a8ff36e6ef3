#pragma once

// Rows of attachments and of the persistent upload and download queues (account
// database). None has a server hint.

#include "quorapp/client_backend/rows/row_of.h"

namespace quor::client_backend {

// A known attachment. Plaintext_file_path is empty while there is no decrypted copy.
#define QUOR_ATTACHMENT_ROW(X) \
  X(Bytes, Id)                 \
  X(U64, Creation_time)        \
  X(Text, Plaintext_file_path) \
  X(S64, Ciphertext_length)    \
  X(Bytes, Ciphertext_digest)  \
  X(Bytes, Ciphertext_mac)     \
  X(Bytes, Encryption_key)     \
  X(S64, Cached)
struct AttachmentRow : RowOf<AttachmentRow> {
  QUOR_ROW_BODY(AttachmentRow, "attachment", QUOR_ATTACHMENT_ROW)
};

// One queued transfer, as the transfer workers see it.
class PendingAttachment {
 public:
  virtual ~PendingAttachment() = default;
  // The attachment id.
  virtual Bytes GetHash() const = 0;
  virtual bool IsDownload() const = 0;
  // True when the row was queued with a start time other than 0.
  virtual bool IsStarted() const = 0;
};

// A queued upload; Completed_time is 0 while pending.
#define QUOR_ATTACHMENT_UPLOAD_ROW(X) \
  X(Bytes, Id)                        \
  X(Bytes, Org)                       \
  X(U64, Start_time)                  \
  X(U64, Completed_time)              \
  X(S64, Bytes_completed)             \
  X(S64, Retry_count)
struct AttachmentUploadRow : RowOf<AttachmentUploadRow>, PendingAttachment {
  QUOR_ROW_BODY(AttachmentUploadRow, "attachment_upload_queue", QUOR_ATTACHMENT_UPLOAD_ROW)

  Bytes GetHash() const override { return Id; }
  bool IsDownload() const override { return false; }
  bool IsStarted() const override { return Start_time != 0; }
};

// A queued download; Completed_time is 0 while pending.
#define QUOR_ATTACHMENT_DOWNLOAD_ROW(X) \
  X(Bytes, Id)                          \
  X(Bytes, Org)                         \
  X(Bytes, Channel)                     \
  X(Bytes, Message)                     \
  X(U64, Start_time)                    \
  X(U64, Completed_time)                \
  X(S64, Bytes_completed)               \
  X(S64, Retry_count)
struct AttachmentDownloadRow : RowOf<AttachmentDownloadRow>, PendingAttachment {
  QUOR_ROW_BODY(AttachmentDownloadRow, "attachment_download_queue", QUOR_ATTACHMENT_DOWNLOAD_ROW)

  Bytes GetHash() const override { return Id; }
  bool IsDownload() const override { return true; }
  bool IsStarted() const override { return Start_time != 0; }
};

// An attachment as listed in a message body: the attachment row and its file name. Its
// row operations have the one column FileName and the attachment row's table, id and
// store; the store never writes or reads it as a row.
#define QUOR_LABELED_ATTACHMENT_ROW(X) X(Text, FileName)
struct LabeledAttachmentRow : RowOf<LabeledAttachmentRow> {
  QUOR_ROW_BODY(LabeledAttachmentRow, "attachment", QUOR_LABELED_ATTACHMENT_ROW)

  AttachmentRow Attachment;

  Bytes GetHash() const override { return Attachment.Id; }
  RowInternals& internals() override { return Attachment.internals(); }
};

}  // namespace quor::client_backend
