#pragma once

// The request shape both channel membership changes share: a bucket of the member event
// and its key shares, sent with the organisation's and the channel's identifiers, stored
// by the shared completion step.

#include "quorapp/app/bucket_request.h"
#include "quorlib/events/channel_member_event.h"

#include <string>

namespace quor::quorapp {

class channelMemberRequest : public bucketRequest<void> {
 public:
  channelMemberRequest(ReplyChan<void> reply, std::string api, Bytes org, Bytes channel,
                       Bytes account, char state)
      : bucketRequest(std::move(reply), std::move(api), std::move(org), std::move(channel)),
        memberAccountHashID(std::move(account)),
        memberState(state) {}

 protected:
  // The member event first, then the shares.
  Result<events::EventBucket> Build(client_backend::ClientBackend& store) override = 0;

  Bytes memberAccountHashID;
  char memberState;
};

// A new state "b" carries no key shares: a removed account gets no keys.
inline bool SharesFollow(char state) { return state != events::ChannelStateBanned.front(); }

}  // namespace quor::quorapp
