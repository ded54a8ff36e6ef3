#pragma once

// The request shape of the signed channel events that travel as messages through
// "send-message" without a message body of their own (deletions and retention policies):
// LocalRead finds the organisation and the channel with their hints and the channel's
// newest session key, and builds the one event below that key (again after a 503, in place
// of the first); the request carries "Push-Notifications" with the empty list (nobody is
// notified); a 409 is not repeated and ends as "not implemented %s"; the reply is an event
// bucket or one event, whose hint and server time go into the sent event (hashes are not
// compared) before it is stored.

#include "quorapp/app/bucket_request.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorlib/events/event.h"

#include <string>

namespace quor::quorapp {

// The value of "Push-Notifications" that names nobody: standard base64 of the canonical
// array encoding of the empty list.
std::string NoPushNotifications();

class messageEventRequest : public bucketRequest<void> {
 public:
  messageEventRequest(ReplyChan<void> reply, Bytes org, Bytes channel)
      : bucketRequest(std::move(reply), "send-message", std::move(org), std::move(channel)) {
    extraHeaders["Push-Notifications"] = NoPushNotifications();
  }

  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    Reply(LocalWriteReply<void>(
        reply, [&]() -> Result<void> { return StoreConfirmedBucketOrEvent(internal, reply, eventBucket); }));
  }

 protected:
  // The one event, below the session key `key`; its error is the reply.
  virtual Result<events::Event> BuildEvent(client_backend::ClientBackend& store,
                                           const client_backend::ChannelRow& channel,
                                           const Bytes& key) = 0;

 private:
  Result<events::EventBucket> Build(client_backend::ClientBackend& store) final;
};

// The hash of the channel's newest stored retention policy (a message of category 10001),
// the previous hash of a new one: empty when the channel has none; any other failure of the
// lookup is returned as it stands, so that a policy never starts a second chain because a
// read failed.
Result<Bytes> getLatestRetentionPolicyMessageHashID(client_backend::ClientBackend& store,
                                                    BytesView channel_id);

}  // namespace quor::quorapp
