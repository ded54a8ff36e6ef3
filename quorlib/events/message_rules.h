#pragma once

// The rules that every kind hanging below a channel session key shares: the chain of one
// message category and the parent key current at the server time. Internal to events.

#include "quorlib/events/categories.h"
#include "quorlib/events/event.h"
#include "quorlib/events/views.h"
#include "quorlib/quorerr/error.h"

#include <memory>

namespace quor::events {

// The message chain rule (verifyMessagePrevHash): PrevHash must be the hash of the channel's
// last message of `category` (else the transient ErrNotEndOfChain), whose server time must
// not be later than the event's ("Server creation time not increasing"). When the category
// has no message yet, an empty PrevHash passes. Other failures:
// "verifyMessagePrevHash: FindChannelSessionKeyByHash(%x) failed: %s",
// "verifyMessagePrevHash: channelSessionKey.GetParent() failed: %s",
// "verifyMessagePrevHash: LastMessageCreationTime(%x) failed: %s",
// "verifyMessagePrevHash: LastMessageHash(%x) failed: %s" (a non-empty PrevHash without a
// last message, or a failure to look that is not "nothing matches").
//
// When the rule passes and `looked` is given, it holds the session key and channel the rule
// looked up, which the parent rule then takes instead of looking them up again.
struct MessageParents {
  std::shared_ptr<ChannelSessionKey> key;
  std::shared_ptr<Channel> channel;
};
Result<void> VerifyMessagePrevHash(const Event& event, MessageCategory category,
                                   MessageParents* looked = nullptr);

// The message parent rule (verifyMessageParentHash): ParentHash must be the channel session
// key current at the event's server time (else ErrInvalidSessionKey), and the author must be
// a member of the channel at that time. A message (not an unwrapped deletion or policy)
// without AuthorHash needs no permission. Lookup errors are returned unchanged. `looked`:
// the session key and channel of ParentHash, looked up by the chain rule just before.
Result<void> VerifyMessageParentHash(const Event& event, const MessageParents* looked = nullptr);

// `category` is 1, 2, 10001 or 10002, else "Unknown Category: %d".
Result<void> VerifyMessageCategoryKnown(MessageCategory category);

}  // namespace quor::events
