// EnumerateOrgJoinRequests: the join requests of an organisation the store holds.

#include "quorapp/app/row_query.h"

namespace quor::quorapp {

Result<RowList<client_backend::OrgJoinRequestRow>> quorAppImpl::EnumerateOrgJoinRequests(
    const Bytes& org_id) {
  return RunRowQuery<client_backend::OrgJoinRequestRow>(
      *this, "EnumerateOrgJoinRequests", "where Parent = ?",
      {client_backend::OwnedArg::Blob(org_id)});
}

}  // namespace quor::quorapp
