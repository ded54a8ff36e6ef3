// EnumeratePendingAttachmentTransfers: the pending uploads, then the pending downloads.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/attachments/transfer_ops.h"

namespace quor::quorapp {

Result<RowList<client_backend::PendingAttachment>>
quorAppImpl::EnumeratePendingAttachmentTransfers() {
  QUOR_TRY_ASSIGN(auto dispatcher, dispatcherFor("EnumeratePendingAttachmentTransfers"));
  return download::EnumeratePendingAttachmentTransfers(dispatcher->localRequestPool());
}

}  // namespace quor::quorapp
