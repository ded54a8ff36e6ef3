// ChannelAddMember: admits an account to a channel with a share of every session key the
// channel has had (none when the new state is "b").

#include "quorapp/app/app_impl.h"
#include "quorapp/app/orgs/channel_member_request.h"
#include "quorapp/app/orgs/membership.h"
#include "quorapp/construct/construct.h"
#include "quorlib/util/hex.h"

namespace quor::quorapp {

namespace {

// Builds the bucket for one added or changed member from rows of the local store. The inherited
// constructor takes the organisation, the channel, the account and the new state.
class channelAddMemberRequest final : public channelMemberRequest {
 public:
  using channelMemberRequest::channelMemberRequest;
  std::string Name() const override { return "ChannelAddMember"; }

 private:
  // Looks up everything the member event refers to before making any event, and returns at the
  // first lookup that fails, with the name of that step in the error.
  Result<events::EventBucket> Build(client_backend::ClientBackend& store) override {
    const std::string org_hex = util::HexLower(orgHashID);
    const std::string account_hex = util::HexLower(memberAccountHashID);
    auto channel = FindOrgAndChannel(store);
    if (!channel) return Fail(channel.error());
    auto last_org_member = getLastOrgMemberEvent(store, orgHashID);
    if (!last_org_member) {
      return Fail(last_org_member.error().Wrapf("GetLastOrgMemberEvent(0x%s)", org_hex.c_str()));
    }
    // The new event names the channel's last member event as its predecessor, which continues the
    // channel's chain.
    auto last_member = store.LastMemberEventRow(**channel);
    if (!last_member) return Fail(last_member.error().Wrap("channelRow.LastMemberEvent()"));
    auto account = store.FindAccountRowByHash(memberAccountHashID);
    if (!account) {
      return Fail(account.error().Wrapf("FindAccountRowByHash(0x%s)", account_hex.c_str()));
    }
    // The new member is named by its newest key ring; the same ring's public key is what the
    // shares are encrypted for.
    auto member_ring = store.LatestKeyRingRow(**account);
    if (!member_ring) {
      return Fail(member_ring.error().Wrapf("FindAccountKeyRingRowByAccountHash(0x%s)",
                                            account_hex.c_str()));
    }
    auto own_ring = store.MyKeyRingRow();
    if (!own_ring) return Fail(own_ring.error().Wrap("MyKeyRingRow"));
    // The member event carries the id of the latest session key for every state, so this lookup
    // must succeed even when no shares are made.
    auto key = store.LatestSessionKeyRow(**channel);
    if (!key) return Fail(key.error().Wrap("LatestSessionKey()"));
    std::vector<events::Event> shares;
    // For state 'b' the vector stays empty and the bucket holds the member event alone. For
    // another state, a channel with three session keys gives a bucket of four events.
    if (SharesFollow(memberState)) {
      auto made = createSharesForNewMember(store, channelHashID, **own_ring, **member_ring);
      if (!made) return Fail(made.error().Wrap("createSharesForNewMember()"));
      shares = std::move(*made);
    }
    QUOR_TRY_ASSIGN(events::Event member,
                    construct::ChannelMemberEvent(store, (*own_ring)->Id, (*member_ring)->Id,
                                                  *last_org_member, channelHashID, memberState,
                                                  (*last_member)->Id, (*key)->Id));
    events::EventBucket bucket;
    // The member event has to go in before the shares, as the base class demands.
    bucket.push_back(std::move(member));
    for (events::Event& share : shares) bucket.push_back(std::move(share));
    return bucket;
  }
};

}  // namespace

Result<void> quorAppImpl::ChannelAddMember(const Bytes& org_id, const Bytes& channel_id,
                                           const Bytes& member_account_id, uint8_t state) {
  return SubmitRemote<channelAddMemberRequest>(*this, "ChannelAddMember", [&](auto reply) {
    // The state arrives as a number and is kept as the character with that code: 98 becomes 'b',
    // the value SharesFollow tests for.
    return new channelAddMemberRequest(std::move(reply), "channel-add-member", org_id,
                                       channel_id, member_account_id, static_cast<char>(state));
  });
}

}  // namespace quor::quorapp
