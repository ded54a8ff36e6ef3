// DeleteChannel: removes every current member of a channel, the local account last, with
// chained "b" events; each member is named by its newest key ring.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/bucket_request.h"
#include "quorapp/app/orgs/membership.h"
#include "quorlib/events/channel_member_event.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/hex.h"

namespace quor::quorapp {

namespace {

// Builds one bucket that bans all current members of a channel. It carries no key shares.
class deleteChannelRequest final : public bucketRequest<void> {
 public:
  deleteChannelRequest(ReplyChan<void> reply, Bytes author, Bytes org, Bytes channel)
      : bucketRequest(std::move(reply), "delete-channel", std::move(org), std::move(channel)),
        authorAccountHashID(std::move(author)) {}
  std::string Name() const override { return "DeleteChannel"; }

 private:
  // The members come from getChannelMembers, so accounts already banned in the channel, or no
  // longer in the organisation, get no event. The first error ends the build and no bucket is
  // returned.
  Result<events::EventBucket> Build(client_backend::ClientBackend& store) override {
    const std::string name = Name();
    quorlog::Logf("%s start LocalRead", name.c_str());
    auto channel = FindOrgAndChannel(store);
    if (!channel) return Fail(channel.error());
    auto last = store.LastMemberEventRow(**channel);
    if (!last) return Fail(last.error().Wrap("channelRow.LastMemberEventRow()"));
    // Start of the chain: the newest member event the store holds for this channel.
    Bytes prev = (*last)->Id;
    auto members = getChannelMembers(store, orgHashID, channelHashID);
    if (!members) {
      return Fail(members.error().Wrapf("getChannelMembers(%s)",
                                        util::HexLower(channelHashID).c_str()));
    }
    const char removed = events::ChannelStateBanned.front();
    events::EventBucket bucket;
    // Makes one event and moves the chain on. With members A, B and the author, A's event follows
    // the stored last event, B's follows A's, and the author's follows B's. The predecessor must
    // be passed along by hand, because the store does not hold the new events yet.
    auto append = [&](BytesView account) -> Result<void> {
      auto event = createOneChannelMemberEvent(store, orgHashID, **channel, account, removed, prev);
      if (!event) return Fail(event.error().Wrap(name));
      // The hash must be taken before the event is moved into the bucket on the next step.
      prev = event->Footer.Hash;
      bucket.push_back(std::move(*event));
      return {};
    };
    bool author_found = false;
    for (const auto& member : *members) {
      // The author is only noted here, wherever it stands in the list, and its event is made after
      // the loop.
      if (member->Account == authorAccountHashID) {
        author_found = true;
        continue;
      }
      QUOR_TRY(append(member->Account));
    }
    // An author who is not a current member gets an error instead of a bucket, even though events
    // for the others have been built by then.
    if (!author_found) {
      return Failf("%s failed: could not find author accout %s", name.c_str(),
                   util::HexLower(authorAccountHashID).c_str());
    }
    // Last in the chain, so that the author is still a member at the point of each earlier event.
    QUOR_TRY(append(authorAccountHashID));
    quorlog::Logf("%s: sending %d total events", name.c_str(), static_cast<int>(bucket.size()));
    return bucket;
  }

  Bytes authorAccountHashID;
};

}  // namespace

Result<void> quorAppImpl::DeleteChannel(const Bytes& org_id, const Bytes& channel_id) {
  const Bytes author = AccountPubID();
  return SubmitRemote<deleteChannelRequest>(*this, "DeleteChannel", [&](auto reply) {
    return new deleteChannelRequest(std::move(reply), author, org_id, channel_id);
  });
}

}  // namespace quor::quorapp
