// CancelAttachmentUpload: stops an upload and forgets its pending row.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/attachments/transfer_ops.h"

namespace quor::quorapp {

Result<void> quorAppImpl::CancelAttachmentUpload(const Bytes& attachment_id) {
  QUOR_TRY_ASSIGN(auto dispatcher, dispatcherFor("CancelAttachmentUpload"));
  return download::CancelAttachmentUpload(dispatcher->localRequestPool(), attachment_id);
}

}  // namespace quor::quorapp
