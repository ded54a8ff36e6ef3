// CancelAttachmentDownload: stops a download and forgets its pending row.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/attachments/transfer_ops.h"

namespace quor::quorapp {

Result<void> quorAppImpl::CancelAttachmentDownload(const Bytes& attachment_id) {
  QUOR_TRY_ASSIGN(auto dispatcher, dispatcherFor("CancelAttachmentDownload"));
  return download::CancelAttachmentDownload(dispatcher->localRequestPool(), attachment_id);
}

}  // namespace quor::quorapp
