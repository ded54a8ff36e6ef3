// EnumerateChannelMemberHistory: every member event of a channel, newest first by server
// time.

#include "quorapp/app/row_query.h"

namespace quor::quorapp {

Result<RowList<client_backend::ChannelMemberEventRow>> quorAppImpl::EnumerateChannelMemberHistory(
    const Bytes& channel_id) {
  return RunRowQuery<client_backend::ChannelMemberEventRow>(
      *this, "EnumerateChannelMemberHistory", "where parent = ? order by creation_time desc",
      {client_backend::OwnedArg::Blob(channel_id)});
}

}  // namespace quor::quorapp
