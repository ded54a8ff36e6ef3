// EnumerateOrgMemberHistory: every member event of an organisation, newest first by server
// time.

#include "quorapp/app/row_query.h"

namespace quor::quorapp {

Result<RowList<client_backend::OrgMemberEventRow>> quorAppImpl::EnumerateOrgMemberHistory(
    const Bytes& org_id) {
  return RunRowQuery<client_backend::OrgMemberEventRow>(
      *this, "EnumerateOrgMemberHistory", "where parent = ? order by creation_time desc",
      {client_backend::OwnedArg::Blob(org_id)});
}

}  // namespace quor::quorapp
