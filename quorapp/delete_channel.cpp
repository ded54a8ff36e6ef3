// DeleteChannel: removes every current member of a channel, the local account last, with
// chained "b" events; each member is named by its newest key ring.

#include "quorapp/app_impl.h"
#include "quorapp/local_write.h"
#include "quorapp/membership.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorapp/requests.h"
#include "quorlib/events/channel_member_event.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/hex.h"

namespace quor::quorapp {

namespace {

// Carries one deletion through its steps: LocalRead fills the server hints and eventBucket,
// TransportRequest posts them, and LocalWrite stores that same bucket. TransportRequest therefore
// depends on a LocalRead that returned true. Build starts from a new bucket each time, so a
// repeated LocalRead leaves no events of an earlier one behind.
class deleteChannelRequest final : public RemoteRequestOf<void> {
 public:
  deleteChannelRequest(ReplyChan<void> reply, Bytes author, Bytes org, Bytes channel)
      : RemoteRequestOf(std::move(reply)),
        authorAccountHashID(std::move(author)),
        orgHashID(std::move(org)),
        channelHashID(std::move(channel)) {}
  std::string Name() const override { return "DeleteChannel"; }

  // A false return means the caller has already been answered with Build's error and there is no
  // bucket to send.
  bool LocalRead(const dispatch::DispatcherInternal& internal) override {
    quorlog::Logf("%s start LocalRead", Name().c_str());
    auto built = Build(*internal.Backend);
    if (!built) {
      Reply(Fail(built.error()));
      return false;
    }
    eventBucket = std::move(*built);
    return true;
  }

  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    transport::HTTPTaskArgs args;
    args.API = "delete-channel";
    args.Method = "POST";
    args.OrgHashID = orgHashID;
    args.OrgServerHint = orgServerHint;
    args.ChannelHashID = channelHashID;
    args.ChannelServerHint = channelServerHint;
    // Assigned rather than moved, because LocalWrite still needs the bucket after the request has
    // gone out.
    args.EventBucket = eventBucket;
    args.Backend = internal.Backend.get();
    return internal.Transporter->NewForegroundTask(args);
  }

  // The store step gets the server's reply together with the bucket from LocalRead, so what is
  // stored is what was sent.
  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    Reply(LocalWriteReply<void>(reply, [&]() -> Result<void> {
      return StoreConfirmedBucket(internal, reply, eventBucket);
    }));
  }

 private:
  // Builds one removal event per member and sets both server hints on the way. With members A,
  // author, C and a latest member event E0, the bucket holds A (prev E0), C (prev hash of A), then
  // author (prev hash of C).
  Result<events::EventBucket> Build(client_backend::ClientBackend& store) {
    const std::string name = Name();
    auto org = store.FindOrgRowByHash(orgHashID);
    if (!org) {
      return Fail(org.error().Wrapf("FindOrgByHash(0x%s)", util::HexLower(orgHashID).c_str()));
    }
    orgServerHint = (*org)->Server_hint;
    auto channel = store.FindChannelRowByHash(channelHashID);
    if (!channel) {
      return Fail(channel.error().Wrapf("FindChannelByHash(0x%s)",
                                        util::HexLower(channelHashID).c_str()));
    }
    channelServerHint = (*channel)->Server_hint;
    auto last = store.LastMemberEventRow(**channel);
    if (!last) return Fail(last.error().Wrap("channelRow.LastMemberEventRow()"));
    Bytes prev = (*last)->Id;
    auto members = getChannelMembers(store, orgHashID, channelHashID);
    if (!members) {
      return Fail(members.error().Wrapf("getChannelMembers(%s)",
                                        util::HexLower(channelHashID).c_str()));
    }
    const char removed = events::ChannelStateBanned.front();
    events::EventBucket bucket;
    auto append = [&](BytesView account) -> Result<void> {
      auto event = createOneChannelMemberEvent(store, orgHashID, **channel, account, removed, prev);
      if (!event) return Fail(event.error().Wrap(name));
      // Moves the chain on to the event just made; the hash has to be read before the event is
      // moved into the bucket.
      prev = event->Footer.Hash;
      bucket.push_back(std::move(*event));
      return {};
    };
    bool author_found = false;
    for (const auto& member : *members) {
      if (member->Account == authorAccountHashID) {
        author_found = true;
        continue;
      }
      QUOR_TRY(append(member->Account));
    }
    // Reached also with an empty member list. The events made so far are dropped with the local
    // bucket, so nothing of a partial chain gets out.
    if (!author_found) {
      return Failf("%s failed: could not find author accout %s", name.c_str(),
                   util::HexLower(authorAccountHashID).c_str());
    }
    QUOR_TRY(append(authorAccountHashID));
    quorlog::Logf("%s: sending %d total events", name.c_str(), static_cast<int>(bucket.size()));
    return bucket;
  }

  Bytes authorAccountHashID, orgHashID, orgServerHint, channelHashID, channelServerHint;
  events::EventBucket eventBucket;
};

}  // namespace

// The author is the local account, so the deletion fails in Build unless that account is itself a
// member of the channel.
Result<void> quorAppImpl::DeleteChannel(const Bytes& org_id, const Bytes& channel_id) {
  const Bytes author = AccountPubID();
  return SubmitRemote<deleteChannelRequest>(*this, "DeleteChannel", [&](auto reply) {
    return new deleteChannelRequest(std::move(reply), author, org_id, channel_id);
  });
}

}  // namespace quor::quorapp
