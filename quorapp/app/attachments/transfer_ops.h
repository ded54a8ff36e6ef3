#pragma once

// The transfer operations of an account, each a local request of its dispatcher: asking for
// an attachment's download, cancelling a download or an upload, and listing the pending
// transfers. Each call puts its request on the account's local request pool and waits for
// its one reply; the application object's operations of the same names call these.

#include "quorapp/client_backend/rows/attachment_rows.h"
#include "quorapp/dispatch/request_pool.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <memory>
#include <vector>

namespace quor::client_backend {
class ClientBackend;
}  // namespace quor::client_backend

namespace quor::download {

// "DownloadFileAlreadyExists": the attachment has a decrypted copy, or its download has
// taken its first step. Compared by identity.
extern const Error DownloadFileAlreadyExists;

// Asks for the download of attachment `id`, carried by `message` of `channel` in `org`.
// Fails with "FindAttachmentRowByHash failed: %s", DownloadFileAlreadyExists,
// "StartWriteTransaction failed: %s", quorapperr::DuplicateDownloadRequest (a row for the
// id is queued already, pending or complete), "StoreAttachmentDownload failed: %s", or the
// failed commit. On success the row is committed and handed to the workers; the call does
// not wait for the download. A halt while the workers' queue is full leaves the row pending
// for the next start.
Result<void> StartAttachmentDownload(client_backend::ClientBackend& backend,
                                     dispatch::LocalRequestPool& pool, BytesView id, BytesView org,
                                     BytesView channel, BytesView message);

// Cancels the download / upload of `id`: registers the cancel, then deletes the pending row.
// No pending row is no error; a failed delete is returned.
Result<void> CancelAttachmentDownload(dispatch::LocalRequestPool& pool, BytesView id);
Result<void> CancelAttachmentUpload(dispatch::LocalRequestPool& pool, BytesView id);

// Every pending upload, then every pending download, each oldest first. A failed read:
// "EnumeratePendingTransfers failed: %s".
Result<std::vector<std::shared_ptr<client_backend::PendingAttachment>>>
EnumeratePendingAttachmentTransfers(dispatch::LocalRequestPool& pool);

}  // namespace quor::download
