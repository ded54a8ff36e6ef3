// StartAttachmentDownload: asks the account's download workers for an attachment's body.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/attachments/transfer_ops.h"

namespace quor::quorapp {

// Both lookups must succeed before anything is queued. The backend is passed beside the pool
// because the attachment's row is read on the calling thread, before the request is made, to see
// whether a plaintext path is already stored.
Result<void> quorAppImpl::StartAttachmentDownload(const Bytes& attachment_id, const Bytes& org_id,
                                                  const Bytes& channel_id,
                                                  const Bytes& message_id) {
  QUOR_TRY_ASSIGN(auto dispatcher, dispatcherFor("StartAttachmentDownload"));
  QUOR_TRY_ASSIGN(auto backend, backendFor("StartAttachmentDownload"));
  return download::StartAttachmentDownload(*backend, dispatcher->localRequestPool(),
                                           attachment_id, org_id, channel_id, message_id);
}

}  // namespace quor::quorapp
