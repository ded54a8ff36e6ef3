// CancelAttachmentUpload: stops an upload and forgets its pending row.

#include "quorapp/app_impl.h"
#include "quorapp/download/transfer_ops.h"

namespace quor::quorapp {

Result<void> quorAppImpl::CancelAttachmentUpload(const Bytes& attachment_id) {
  QUOR_TRY_ASSIGN(auto dispatcher, dispatcherFor("CancelAttachmentUpload"));
  return download::CancelAttachmentUpload(dispatcher->localRequestPool(), attachment_id);
}

}  // namespace quor::quorapp
