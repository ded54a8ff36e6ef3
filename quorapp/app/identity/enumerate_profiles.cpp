// EnumerateProfiles: every account's row of one profile item, the own among them.

#include "quorapp/app/row_query.h"

namespace quor::quorapp {

Result<RowList<client_backend::ProfileRow>> quorAppImpl::EnumerateProfiles(const std::string& item) {
  return RunRowQuery<client_backend::ProfileRow>(*this, "EnumerateProfiles", "where item = ?",
                                                 {client_backend::OwnedArg::Text(item)});
}

}  // namespace quor::quorapp
