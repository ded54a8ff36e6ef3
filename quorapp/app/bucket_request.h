#pragma once

// The request shape of the operations that send one bucket of events: LocalRead builds the
// bucket (a failure is replied and ends the request), TransportRequest posts it to the
// operation's API with the organisation's and the channel's identifiers and hints, and
// LocalWrite stores the confirmed bucket. An operation gives its name, its API, its
// identifiers and its Build; Build also fills the server hints it finds.
//
// A request whose result is an id (or begins with one) answers the id of the bucket's
// first event (the new organisation or channel). The creations (creationRequest) answer it once the server has
// accepted the bucket, whatever the store then says.

#include "quorapp/app/local_write.h"
#include "quorapp/app/requests.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorlib/events/bucket.h"
#include "quorlib/util/hex.h"

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace quor::quorapp {

template <class T>
class bucketRequest : public RemoteRequestOf<T> {
 public:
  bucketRequest(ReplyChan<T> reply, std::string api, Bytes org = {}, Bytes channel = {})
      : RemoteRequestOf<T>(std::move(reply)),
        apiName(std::move(api)),
        orgHashID(std::move(org)),
        channelHashID(std::move(channel)) {}

  bool LocalRead(const dispatch::DispatcherInternal& internal) override {
    auto built = Build(*internal.Backend);
    if (!built) {
      this->Reply(Fail(built.error()));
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
    args.ExtraHeaders = extraHeaders;
    args.Backend = internal.Backend.get();
    return internal.Transporter->NewForegroundTask(args);
  }

  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    this->Reply(LocalWriteReply<T>(reply, [&]() -> Result<T> {
      if constexpr (std::is_void_v<T>) {
        return StoreConfirmedBucket(internal, reply, eventBucket);
      } else {
        QUOR_TRY(StoreConfirmedBucket(internal, reply, eventBucket));
        return T{eventBucket.front().Footer.Hash};
      }
    }));
  }

 protected:
  virtual Result<events::EventBucket> Build(client_backend::ClientBackend& store) = 0;

  // The organisation's and the channel's rows, for the channel operations: fills both
  // server hints and answers the channel's row.
  Result<std::shared_ptr<client_backend::ChannelRow>> FindOrgAndChannel(
      client_backend::ClientBackend& store) {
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
    return *channel;
  }

  std::string apiName;
  // Further request headers of the operation.
  std::map<std::string, std::string> extraHeaders;
  Bytes orgHashID, orgServerHint, channelHashID, channelServerHint;
  events::EventBucket eventBucket;
};

// The request shape of the operations that make a new object every member sees (an
// organisation, a channel): the bucket's first event is the object, its hash the result
// (or part of it: Answer). Once the server has accepted the bucket the object exists, so a
// store that then refuses the bucket is logged and noted (StoreAccepted) and the call is
// answered all the same: a caller told "failed" would try again and make a second one. The
// long poll stores the events when the store takes writes again. A reply that cannot be
// read or does not match the bucket still fails the call.
template <class T = Bytes>
class creationRequest : public bucketRequest<T> {
 public:
  // `what` names the object in the log line of a refusal; `refusals` is the account's.
  creationRequest(ReplyChan<T> reply, std::string api, std::string what,
                  std::shared_ptr<StoreRefusals> refusals, Bytes org = {})
      : bucketRequest<T>(std::move(reply), std::move(api), std::move(org)),
        what_(std::move(what)),
        refusals_(std::move(refusals)) {}

  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    this->Reply(LocalWriteReply<T>(reply, [&]() -> Result<T> {
      QUOR_TRY(ConfirmBucket(internal, reply, this->eventBucket));
      const Bytes& id = this->eventBucket.front().Footer.Hash;
      const bool stored =
          StoreAccepted(internal, this->eventBucket, {this->Name(), what_, id, *refusals_});
      return Answer(internal, stored);
    }));
  }

 protected:
  // The call's answer once the server has accepted the bucket (confirmed, in eventBucket);
  // `stored`: whether the store took it.
  virtual T Answer(const dispatch::DispatcherInternal& internal, bool stored) = 0;

 private:
  std::string what_;
  std::shared_ptr<StoreRefusals> refusals_;
};

}  // namespace quor::quorapp
