// SetChannelReadHWM: tells the server, and through it the account's other devices, the
// newest message read in a channel, as one signed read-marker event.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/event_request.h"
#include "quorapp/app/requests.h"
#include "quorapp/quorapphttp/reply_error.h"
#include "quorlib/events/channel_hwm.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/hex.h"

namespace quor::quorapp {

namespace {

// Writes and reads the mark of how far a channel has been read. Writing goes the remote way: Build
// turns the three ids into a finalized event with the help of the local store, then LocalWrite
// takes the server's reply, has Store keep the event and answers the caller. Reading goes the
// local way: Run answers from the store alone, and no event is built. The two application methods
// at the end only create these requests and submit them.
class setHWMRequest final : public oneEventRequest {
 public:
  setHWMRequest(ReplyChan<void> reply, Bytes org, Bytes channel, Bytes message)
      : oneEventRequest(std::move(reply), "set-channel-read-hwm"),
        messageHashID(std::move(message)) {
    // These two fields belong to the base class, so they cannot stand in the initializer list and
    // are assigned here.
    orgHashID = std::move(org);
    channelHashID = std::move(channel);
  }
  std::string Name() const override { return "SetChannelReadHWM"; }

  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    Result<void> done = LocalWriteReply<void>(reply, [&] { return Store(internal, reply); });
    // The server already holds this device's mark for the message.
    if (!done && reply.StatusCode == 400 && quorapphttp::IsErrorDuplicate(done.error())) {
      // Marking the same message twice therefore succeeds for the caller; a 400 with any other
      // error is still passed on as a failure.
      done = {};
    }
    Reply(std::move(done));
  }

 private:
  Result<void> Store(const dispatch::DispatcherInternal& internal,
                     apptypes::HTTPResponse& reply) override {
    // Dereferences event, so it must be set before a reply is handled.
    return StoreConfirmedEvent(internal, reply, *event, Confirmed::kHintOnly);
  }

  Result<events::Event> Build(const dispatch::DispatcherInternal& internal) override {
    client_backend::ClientBackend& store = *internal.Backend;
    auto device = store.GetLocalDeviceID();
    if (!device) {
      quorlog::Logf("Error getting local device: %s", device.error().c_str());
      return Fail(device.error());
    }
    // The row gives only the server hint, yet an organisation missing from the store fails the
    // request before an event exists.
    auto org = store.FindOrgRowByHash(orgHashID);
    if (!org) {
      return Fail(org.error().Wrapf("FindOrgRowByHash(0x%s)", util::HexLower(orgHashID).c_str()));
    }
    orgServerHint = (*org)->Server_hint;
    auto channel = store.FindChannelRowByHash(channelHashID);
    if (!channel) {
      return Fail(channel.error().Wrapf("FindChannelRowByHash(0x%s)",
                                        util::HexLower(channelHashID).c_str()));
    }
    channelServerHint = (*channel)->Server_hint;
    auto part = std::make_shared<events::EventPartChannelHWM>();
    part->Device = *device;
    part->Message = messageHashID;
    events::Event ev(std::move(part));
    // The event hangs from the channel, not from the message, whose hash travels only inside the
    // part.
    ev.Header.ParentHash = channelHashID;
    // Comes after the part and the parent are set, so that the event is complete when finalized.
    QUOR_TRY_WRAP("Finalize", ev.Finalize(&store));
    // The message is not looked up: a mark of a message this device does not hold yet is
    // sent all the same (without its hint).
    return ev;
  }

  Bytes messageHashID;
};

class getChannelReadHWMRequest final
    : public LocalRequestOf<std::shared_ptr<client_backend::ChannelHWMRow>> {
 public:
  getChannelReadHWMRequest(ReplyChan<std::shared_ptr<client_backend::ChannelHWMRow>> reply,
                           Bytes channel)
      : LocalRequestOf(std::move(reply)), channelHashID(std::move(channel)) {}
  std::string Name() const override { return "GetChannelReadHWM"; }

  // Each path replies once: an early return follows each error reply.
  void Run(const dispatch::DispatcherInternal& internal) override {
    auto channel = internal.Backend->FindChannelRowByHash(channelHashID);
    if (!channel) {
      Reply(Fail(channel.error().Wrap(Name())));
      return;
    }
    auto hwm = internal.Backend->HWM(**channel);
    if (!hwm) {
      Reply(Fail(hwm.error().WithText(Name() + " failed to get HWM: " + hwm.error().Text())));
      return;
    }
    // The pointer goes out as the store gave it, with no test for null here.
    Reply(std::move(*hwm));
  }

 private:
  Bytes channelHashID;
};

}  // namespace

Result<void> quorAppImpl::SetChannelReadHWM(const Bytes& org_id, const Bytes& channel_id,
                                            const Bytes& message_id) {
  // The constructor takes the ids by value, so the request owns copies and does not lean on the
  // caller's references.
  return SubmitRemote<setHWMRequest>(*this, "SetChannelReadHWM", [&](auto reply) {
    return new setHWMRequest(std::move(reply), org_id, channel_id, message_id);
  });
}

// The organisation id is not needed: channel ids are unique in the store.
Result<std::shared_ptr<client_backend::ChannelHWMRow>> quorAppImpl::GetChannelReadHWM(
    const Bytes&, const Bytes& channel_id) {
  return SubmitLocal<getChannelReadHWMRequest>(*this, "GetChannelReadHWM", [&](auto reply) {
    return new getChannelReadHWMRequest(std::move(reply), channel_id);
  });
}

}  // namespace quor::quorapp
