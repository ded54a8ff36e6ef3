#pragma once

// The request shape both channel membership changes share: a bucket of the member event
// and its key shares, sent with the organisation's and the channel's identifiers, stored
// by the shared completion step.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/local_write.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorapp/requests.h"
#include "quorlib/events/channel_member_event.h"

#include <string>

namespace quor::quorapp {

class channelMemberRequest : public RemoteRequestOf<void> {
 public:
  channelMemberRequest(ReplyChan<void> reply, std::string api, Bytes org, Bytes channel,
                       Bytes account, char state)
      : RemoteRequestOf(std::move(reply)),
        apiName(std::move(api)),
        orgHashID(std::move(org)),
        channelHashID(std::move(channel)),
        memberAccountHashID(std::move(account)),
        memberState(state) {}

  bool LocalRead(const dispatch::DispatcherInternal& internal) override {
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
    args.API = apiName;
    args.Method = "POST";
    args.OrgHashID = orgHashID;
    args.OrgServerHint = orgServerHint;
    args.ChannelHashID = channelHashID;
    args.ChannelServerHint = channelServerHint;
    args.EventBucket = eventBucket;
    args.Backend = internal.Backend.get();
    return internal.Transporter->NewForegroundTask(args);
  }

  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    Reply(LocalWriteReply<void>(reply, [&]() -> Result<void> {
      return StoreConfirmedBucket(internal, reply, eventBucket);
    }));
  }

 protected:
  // The member event first, then the shares.
  virtual Result<events::EventBucket> Build(client_backend::ClientBackend& store) = 0;

  std::string apiName;
  Bytes orgHashID, orgServerHint, channelHashID, channelServerHint, memberAccountHashID;
  char memberState;
  events::EventBucket eventBucket;
};

// A new state "b" carries no key shares: a removed account gets no keys.
inline bool SharesFollow(char state) { return state != events::ChannelStateBanned.front(); }

}  // namespace quor::quorapp
