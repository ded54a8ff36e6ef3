// NewChannel: creates a channel of an organisation (a direct conversation too) with its
// members, its first session key, every member's share and the channel-name message,
// stores the confirmed events and answers the channel's id (also when the store refuses
// them: the long poll stores them later; see creationRequest).

#include "quorapp/construct/new_channel.h"

#include "quorapp/app/app_impl.h"
#include "quorapp/app/bucket_request.h"
#include "quorapp/client_backend/account_secrets.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/hex.h"

namespace quor::quorapp {

namespace {

constexpr const char* kDirectPurpose = "direct message";

class newChannelRequest final : public creationRequest<> {
 public:
  newChannelRequest(ReplyChan<Bytes> reply, std::shared_ptr<StoreRefusals> refusals, Bytes org,
                    Bytes parent, std::string name, std::vector<Bytes> members, bool direct)
      : creationRequest(std::move(reply), "new-channel", direct ? "direct conversation" : "channel",
                        std::move(refusals), std::move(org)),
        parentHashID(std::move(parent)),
        channelName(std::move(name)),
        memberAccountHashIDs(std::move(members)),
        channelPurpose(direct ? kDirectPurpose : "") {}
  std::string Name() const override { return "NewChannel"; }

 private:
  Result<events::EventBucket> Build(client_backend::ClientBackend& store) override {
    auto ring = store.MyKeyRingRow();
    if (!ring) return Fail(ring.error().Wrap("MyKeyRingRow"));
    auto own_pair = client_backend::KeyPair(store, **ring);
    if (!own_pair) return Fail(own_pair.error().Wrap("keyRingRow.KeyPair()"));
    auto org = store.FindOrgByHash(orgHashID);
    if (!org) {
      return Fail(org.error().Wrapf("FindOrgByHash(0x%s)", util::HexLower(orgHashID).c_str()));
    }
    orgServerHint = (*org)->GetServerHint();
    std::vector<construct::NewChannelAccount> members;
    for (const Bytes& account : memberAccountHashIDs) {
      auto member_ring = store.FindAccountKeyRingRowByAccountHash(account);
      if (!member_ring) {
        return Fail(member_ring.error().WithText(
            Sprintf("Error: Can't find keyring for account %s: %s",
                    util::HexLower(account).c_str(), member_ring.error().c_str())));
      }
      members.push_back({*member_ring, client_backend::KeyPairExport(**member_ring)});
    }
    // The parent channel is carried but not used: channels are created at the top level.
    if (!parentHashID.empty()) {
      quorlog::Logf("warning: NewChannel: parent channel %s not used",
                    util::HexLower(parentHashID).c_str());
    }
    auto bucket = construct::NewChannelEvents(store, **ring, *own_pair, **org, {}, channelName,
                                              channelPurpose, members);
    if (!bucket) return Fail(bucket.error().Wrap("new_channel.NewChannel"));
    return bucket;
  }
  // The channel's id, whether or not the store took the events.
  Bytes Answer(const dispatch::DispatcherInternal&, bool) override {
    return eventBucket.front().Footer.Hash;
  }

  Bytes parentHashID;
  std::string channelName;
  std::vector<Bytes> memberAccountHashIDs;
  std::string channelPurpose;
};

}  // namespace

Result<Bytes> quorAppImpl::NewChannel(const Bytes& org_id, const Bytes& parent_id,
                                      const std::string& name,
                                      const std::vector<Bytes>& member_account_ids, bool direct) {
  return SubmitRemote<newChannelRequest>(*this, "NewChannel", [&](auto reply) {
    return new newChannelRequest(std::move(reply), storeRefusals_, org_id, parent_id, name,
                                 member_account_ids, direct);
  });
}

}  // namespace quor::quorapp
