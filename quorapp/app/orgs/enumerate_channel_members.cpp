// EnumerateChannelMembers: the newest member event of each current member of a channel
// who is still a member of its organisation.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/orgs/membership.h"
#include "quorapp/app/requests.h"

namespace quor::quorapp {

namespace {

// Reads the member list on the dispatcher, with the store it is handed. Each path through Run
// replies once and then ends.
class enumerateChannelMembersRequest final
    : public LocalRequestOf<RowList<client_backend::ChannelMemberEventRow>> {
 public:
  enumerateChannelMembersRequest(ReplyChan<RowList<client_backend::ChannelMemberEventRow>> reply,
                                 Bytes channel)
      : LocalRequestOf(std::move(reply)), channelHashID(std::move(channel)) {}
  std::string Name() const override { return "EnumerateChannelMembers"; }
  void Run(const dispatch::DispatcherInternal& internal) override {
    // The channel row is needed for its Parent, the organisation whose members limit the result.
    // An unknown channel therefore ends in an error, not in an empty list.
    auto channel = internal.Backend->FindChannelRowByHash(channelHashID);
    if (!channel) return Reply(Fail(channel.error().Wrap(Name())));
    // Accounts that have left the organisation are dropped in this call, even if their channel
    // event still counts them as members.
    auto members = getChannelMembers(*internal.Backend, (*channel)->Parent, channelHashID);
    if (!members) return Reply(Fail(members.error().Wrap(Name())));
    Reply(std::move(*members));
  }

 private:
  Bytes channelHashID;
};

}  // namespace

Result<RowList<client_backend::ChannelMemberEventRow>> quorAppImpl::EnumerateChannelMembers(
    const Bytes& channel_id) {
  // The request takes its own copy of the id, while the lambda only refers to the caller's.
  return SubmitLocal<enumerateChannelMembersRequest>(
      *this, "EnumerateChannelMembers", [&](auto reply) {
        return new enumerateChannelMembersRequest(std::move(reply), channel_id);
      });
}

}  // namespace quor::quorapp
