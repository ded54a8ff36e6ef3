// EnumerateOrgs: the organisations the own account belongs to (the shared listing of
// org_queries.h with the own account id).

#include "quorapp/app/app_impl.h"
#include "quorapp/app/orgs/org_queries.h"

namespace quor::quorapp {

Result<RowList<client_backend::OrgRow>> quorAppImpl::EnumerateOrgs() {
  QUOR_TRY_ASSIGN(auto dispatcher, dispatcherFor("EnumerateOrgs"));
  return enumerateOrgs(*dispatcher, AccountPubID(), HaltToken());
}

}  // namespace quor::quorapp
