// GetPeerProfiles: the rows of one profile item created after `since`, with the newest
// creation time among them (0 for none), which the next call passes as its `since`.

#include "quorapp/app/row_query.h"

#include <algorithm>

namespace quor::quorapp {

Result<PeerProfiles> quorAppImpl::GetPeerProfiles(const std::string& item, uint64_t since) {
  QUOR_TRY_ASSIGN(RowList<client_backend::ProfileRow> rows,
                  RunRowQuery<client_backend::ProfileRow>(
                      *this, "GetPeerProfiles", "where item = ? and creation_time > ?",
                      {client_backend::OwnedArg::Text(item), client_backend::OwnedArg(since)}));
  PeerProfiles out;
  for (const auto& row : rows) {
    out.NewestCreationTime = std::max(out.NewestCreationTime, row->Creation_time);
  }
  out.Profiles = std::move(rows);
  return out;
}

}  // namespace quor::quorapp
