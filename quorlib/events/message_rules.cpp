#include "quorlib/events/message_rules.h"

#include "quorlib/events/backend.h"
#include "quorlib/events/message.h"
#include "quorlib/events/permission.h"
#include "quorlib/quorerr/no_rows.h"
#include "quorlib/quorerr/pub_error.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"

#include <utility>

namespace quor::events {
namespace {

// Chain hashes name public events: a plain comparison, nothing secret to keep its timing
// from.
bool SameHash(BytesView a, BytesView b) { return a == b; }

// `err` with the text "verifyMessagePrevHash: <what> failed: <err>", keeping it as cause.
std::unexpected<Error> ChainFailure(const Error& err, const std::string& what) {
  return Fail(
      err.WithText(Sprintf("verifyMessagePrevHash: %s failed: %s", what.c_str(), err.c_str())));
}

}  // namespace

Result<void> VerifyMessagePrevHash(const Event& event, MessageCategory category,
                                   MessageParents* looked) {
  const EventHeader& h = event.Header;
  auto key = event.backend().FindChannelSessionKeyByHash(h.ParentHash);
  if (!key) {
    return ChainFailure(key.error(), Sprintf("FindChannelSessionKeyByHash(%s)",
                                             util::HexLower(h.ParentHash).c_str()));
  }
  auto channel = (*key)->GetParent();
  if (!channel) return ChainFailure(channel.error(), "channelSessionKey.GetParent()");

  // One look-up where the view can answer both the newest message's hash and time.
  auto newest = (*channel)->LastMessage(category);
  auto last = newest ? (*newest ? Result<Bytes>(std::move((*newest)->hash))
                                : Result<Bytes>(Fail(newest->error())))
                     : (*channel)->LastMessageHash(category);
  if (!last) {
    // Only "this category has no message yet" lets an event start the chain; a failure to
    // look must not.
    if (h.PrevHash.empty() && quorerr::IsNotFound(last.error())) return Ok();
    return ChainFailure(last.error(), Sprintf("LastMessageHash(%x)", unsigned{category}));
  }
  if (!SameHash(*last, h.PrevHash)) {
    quorlog::Logf("debug: Message: PrevHash doesn't match: %s != %s", util::HexLower(*last).c_str(),
                  util::HexLower(h.PrevHash).c_str());
    return Fail(quorerr::ErrNotEndOfChain);
  }
  auto last_time = newest ? Result<uint64_t>((*newest)->creationTime)
                          : (*channel)->LastMessageCreationTime(category);
  if (!last_time) {
    return ChainFailure(last_time.error(),
                        Sprintf("LastMessageCreationTime(%x)", unsigned{category}));
  }
  if (*last_time > h.Auxiliary.ServerCreationTime) {
    return Fail("Server creation time not increasing");
  }
  if (looked != nullptr) *looked = MessageParents{std::move(*key), std::move(*channel)};
  return Ok();
}

Result<void> VerifyMessageParentHash(const Event& event, const MessageParents* looked) {
  const EventHeader& h = event.Header;
  const uint64_t t = h.Auxiliary.ServerCreationTime;
  std::shared_ptr<ChannelSessionKey> key;
  std::shared_ptr<Channel> channel;
  if (looked != nullptr && looked->key && looked->channel) {
    key = looked->key;
    channel = looked->channel;
  } else {
    QUOR_TRY_ASSIGN(key, event.backend().FindChannelSessionKeyByHash(h.ParentHash));
    QUOR_TRY_ASSIGN(channel, key->GetParent());
  }
  QUOR_TRY_ASSIGN(auto current, channel->SessionKeyAtTime(t));
  // The same record is the same key: its hash is not copied out twice to say so.
  if (current != key && current->GetHash() != key->GetHash())
    return Fail(quorerr::ErrInvalidSessionKey);

  // A message that arrives without author (an inbound integration message) needs no
  // permission; unwrapped deletions and policies always have an author to check.
  if (event.As<EventPartMessage>() != nullptr && h.AuthorHash.empty()) return Ok();

  QUOR_TRY_ASSIGN(auto ring, event.backend().FindAccountKeyRingByHash(h.AuthorHash));
  QUOR_TRY_ASSIGN(auto account, ring->GetParent());
  return VerifyChannelPermissionAtTime(*channel, *account, PermissionMember, t);
}

Result<void> VerifyMessageCategoryKnown(MessageCategory category) {
  switch (category) {
    case MessageCategoryRegular:
    case MessageCategoryChannelName:
    case MessageCategoryChannelRetentionPolicy:
    case MessageCategoryMessageDeletion:
      return Ok();
    default:
      return Failf("Unknown Category: %d", int{category});
  }
}

}  // namespace quor::events
