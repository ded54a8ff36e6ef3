// EnumerateChannels: the channels of an organisation the own account belongs to (the
// shared listing of org_queries.h with the own account id).

#include "quorapp/app/app_impl.h"
#include "quorapp/app/orgs/org_queries.h"

namespace quor::quorapp {

Result<RowList<client_backend::ChannelRow>> quorAppImpl::EnumerateChannels(const Bytes& org_id) {
  QUOR_TRY_ASSIGN(auto dispatcher, dispatcherFor("EnumerateChannels"));
  return enumerateChannels(*dispatcher, AccountPubID(), org_id, HaltToken());
}

}  // namespace quor::quorapp
