// GetChannelName: the channel's one name record (name, purpose, author and times).

#include "quorapp/app/app_impl.h"
#include "quorapp/app/requests.h"

namespace quor::quorapp {

namespace {

using NameRow = std::shared_ptr<client_backend::ChannelNameRow>;

// Looks the name up by its channel and replies with the row itself, not with a list.
class getChannelNameRequest final : public LocalRequestOf<NameRow> {
 public:
  getChannelNameRequest(ReplyChan<NameRow> reply, Bytes channel)
      : LocalRequestOf(std::move(reply)), channelHashID(std::move(channel)) {}
  std::string Name() const override { return "GetChannelName"; }
  void Run(const dispatch::DispatcherInternal& internal) override {
    // The query is by channel and not by the name row's own key, so it may match a number of rows
    // other than one.
    auto rows = internal.Backend->EnumerateRowsAs<client_backend::ChannelNameRow>(
        "where Channel = ?", {client_backend::OwnedArg::Blob(channelHashID)});
    if (!rows) return Reply(Fail(rows.error().Wrap(Name())));
    // No row is as much an error as two: a channel without a name record gives "GetChannelName
    // failed: wrong number of channel_name rows (0)". Past this check front() is valid.
    if (rows->size() != 1) {
      return Reply(Failf("%s failed: wrong number of channel_name rows (%d)", Name().c_str(),
                         static_cast<int>(rows->size())));
    }
    Reply(std::move(rows->front()));
  }

 private:
  Bytes channelHashID;
};

}  // namespace

Result<NameRow> quorAppImpl::GetChannelName(const Bytes& channel_id) {
  return SubmitLocal<getChannelNameRequest>(*this, "GetChannelName", [&](auto reply) {
    return new getChannelNameRequest(std::move(reply), channel_id);
  });
}

}  // namespace quor::quorapp
