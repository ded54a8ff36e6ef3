// EnumeratePendingAttachmentTransfers: the pending uploads, then the pending downloads.

#include "quorapp/app_impl.h"
#include "quorapp/download/transfer_ops.h"

namespace quor::quorapp {

Result<RowList<client_backend::PendingAttachment>>
quorAppImpl::EnumeratePendingAttachmentTransfers() {
  QUOR_TRY_ASSIGN(auto dispatcher, dispatcherFor("EnumeratePendingAttachmentTransfers"));
  return download::EnumeratePendingAttachmentTransfers(dispatcher->localRequestPool());
}

}  // namespace quor::quorapp
