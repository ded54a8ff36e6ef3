#pragma once

// The request shape of the operations that send one event: LocalRead builds it (a failure
// is replied and ends the request), TransportRequest posts it to the operation's API (with
// the organisation's and the channel's identifiers and hints when the operation names
// them), and LocalWrite stores it through the operation's Store once the server has it.

#include "quorapp/app/local_write.h"
#include "quorapp/app/requests.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorlib/events/event.h"

#include <optional>
#include <string>
#include <utility>

namespace quor::quorapp {

class oneEventRequest : public RemoteRequestOf<void> {
 public:
  oneEventRequest(ReplyChan<void> reply, std::string api)
      : RemoteRequestOf(std::move(reply)), apiName(std::move(api)) {}

  bool LocalRead(const dispatch::DispatcherInternal& internal) override {
    Result<events::Event> built = Build(internal);
    if (!built) {
      Reply(Fail(built.error()));
      return false;
    }
    event = std::move(*built);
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
    args.Event = &*event;
    args.Backend = internal.Backend.get();
    return internal.Transporter->NewForegroundTask(args);
  }

  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    Reply(LocalWriteReply<void>(reply, [&] { return Store(internal, reply); }));
  }

 protected:
  virtual Result<events::Event> Build(const dispatch::DispatcherInternal& internal) = 0;
  // Stores the event the server has accepted; `reply` is its 200.
  virtual Result<void> Store(const dispatch::DispatcherInternal& internal,
                             apptypes::HTTPResponse& reply) = 0;

  std::string apiName;
  Bytes orgHashID, orgServerHint, channelHashID, channelServerHint;
  std::optional<events::Event> event;  // set by LocalRead
};

}  // namespace quor::quorapp
