// NewChannelMemberState: a new state for an account that has a member event in the
// channel; an account coming back from "b" gets a share of every session key again.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/orgs/channel_member_request.h"
#include "quorapp/app/orgs/membership.h"
#include "quorlib/util/hex.h"

namespace quor::quorapp {

namespace {

// Changes one account's state in a channel by building a bucket of events for the request
// machinery it inherits. Build reads the account's current state first, then chains one member
// event to the channel's newest one, and adds session key shares when the account leaves "b" for a
// state that SharesFollow accepts. A failing step returns its error in place of the bucket, so a
// half-built set is not handed on.
class newChannelMemberStateRequest final : public channelMemberRequest {
 public:
  using channelMemberRequest::channelMemberRequest;
  std::string Name() const override { return "NewChannelMemberState"; }

  // The shares of every session key of the channel for the request's account.
  Result<std::vector<events::Event>> createSharesForNewMember(
      client_backend::ClientBackend& store) {
    const std::string account_hex = util::HexLower(memberAccountHashID);
    auto own_ring = store.MyKeyRingRow();
    if (!own_ring) return Fail(own_ring.error().Wrap("MyKeyRingRow"));
    auto account = store.FindAccountRowByHash(memberAccountHashID);
    if (!account) {
      return Fail(account.error().Wrapf("FindAccountRowByHash(0x%s)", account_hex.c_str()));
    }
    auto member_ring = store.LatestKeyRingRow(**account);
    if (!member_ring) {
      return Fail(member_ring.error().Wrapf("FindAccountKeyRingRowByAccountHash(0x%s)",
                                            account_hex.c_str()));
    }
    // The qualifier is needed: inside the class the plain name finds this method, which hides the
    // free function of the same name.
    auto shares =
        quorapp::createSharesForNewMember(store, channelHashID, **own_ring, **member_ring);
    if (!shares) return Fail(shares.error().Wrap("createSharesForNewMember()"));
    return shares;
  }

 private:
  Result<events::EventBucket> Build(client_backend::ClientBackend& store) override {
    auto channel = FindOrgAndChannel(store);
    if (!channel) return Fail(channel.error());
    // This goes by server time, not storage order: a "b" of time 500 counts over an "m" of time
    // 400 stored after it.
    auto current = getCurrentMemberState(store, **channel, memberAccountHashID);
    if (!current) return Fail(current.error().Wrap("getCurrentMemberState()"));
    // The predecessor is the newest member event of the whole channel, whichever account it
    // concerns.
    auto last_member = store.LastMemberEventRow(**channel);
    if (!last_member) return Fail(last_member.error().Wrap("channelRow.LastMemberEventRow()"));
    // This fails when the local account holds no share of the channel's newest session key.
    auto member = createOneChannelMemberEvent(store, orgHashID, **channel, memberAccountHashID,
                                              memberState, (*last_member)->Id);
    if (!member) return Fail(member.error().Wrap("NewChannelMemberState"));
    events::EventBucket bucket;
    bucket.push_back(std::move(*member));
    // Coming back from "b" brings the keys again; a new "b" brings none.
    if (*current == events::ChannelStateBanned.front() && SharesFollow(memberState)) {
      // The shares go behind the member event, one per session key: with three keys the bucket
      // holds four events.
      auto shares = createSharesForNewMember(store);
      if (!shares) return Fail(shares.error().Wrap("createSharesForNewMember()"));
      for (events::Event& share : *shares) bucket.push_back(std::move(share));
    }
    return bucket;
  }
};

}  // namespace

Result<void> quorAppImpl::NewChannelMemberState(const Bytes& org_id, const Bytes& channel_id,
                                                const Bytes& member_account_id, uint8_t state) {
  return SubmitRemote<newChannelMemberStateRequest>(
      *this, "NewChannelMemberState", [&](auto reply) {
        return new newChannelMemberStateRequest(std::move(reply), "new-channel-member-state",
                                                org_id, channel_id, member_account_id,
                                                static_cast<char>(state));
      });
}

}  // namespace quor::quorapp
