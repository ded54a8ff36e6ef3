// GetUnreadCount: the regular messages after the channel's read mark, counted up to 101.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/requests.h"

namespace quor::quorapp {

namespace {

class unreadCountRequest final : public LocalRequestOf<int> {
 public:
  unreadCountRequest(ReplyChan<int> reply, Bytes channel)
      : LocalRequestOf(std::move(reply)), channelHashID(std::move(channel)) {}
  std::string Name() const override { return "GetUnreadCount"; }
  void Run(const dispatch::DispatcherInternal& internal) override {
    auto channel = internal.Backend->FindChannelRowByHash(channelHashID);
    if (!channel) return Reply(Fail(channel.error().Wrap("FindChannelRowByHash")));
    auto count = internal.Backend->UnreadCount(**channel);
    if (!count) return Reply(Fail(count.error().Wrap("orgDB.GetUnreadCount")));
    Reply(*count);
  }

 private:
  Bytes channelHashID;
};

}  // namespace

// The organisation id is not used.
Result<int> quorAppImpl::GetUnreadCount(const Bytes&, const Bytes& channel_id) {
  return SubmitLocal<unreadCountRequest>(*this, "GetUnreadCount", [&](auto reply) {
    return new unreadCountRequest(std::move(reply), channel_id);
  });
}

}  // namespace quor::quorapp
