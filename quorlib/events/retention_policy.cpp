/*
 * Encodes a channel's retention limits as fixed-width main parts, parses them back in the same
 * order, and verifies chain and parent before the limits themselves.
 */
#include "quorlib/events/retention_policy.h"

#include "quorlib/events/fields.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/message_rules.h"

namespace quor::events {

std::string_view EventPartChannelRetentionPolicy::eventType() const {
  return kinds::EventPartChannelRetentionPolicy;
}

std::vector<Bytes> EventPartChannelRetentionPolicy::partsAsByteArrays() const {
  return {EncodeUint16(MessageCategory), EncodeInt32(MaxDays), EncodeInt32(MaxMessages)};
}

Result<void> EventPartChannelRetentionPolicy::verify(const Event& event) const {
  // An empty PrevHash starts a chain, so the chain rule applies only when a predecessor is named.
  // It takes the category this kind travels under, not the member MessageCategory, which says what
  // the policy governs.
  if (!event.Header.PrevHash.empty()) {
    QUOR_TRY(VerifyMessagePrevHash(event, MessageCategoryChannelRetentionPolicy));
  }
  QUOR_TRY(VerifyMessageParentHash(event));
  QUOR_TRY(VerifyMessageCategoryKnown(MessageCategory));
  // Zero passes for both limits; -1 is refused with its value in the text.
  if (MaxDays < 0) return Failf("Invalid eventPart.MaxDays: %d", MaxDays);
  if (MaxMessages < 0) return Failf("Invalid eventPart.MaxMessages: %d", MaxMessages);
  return Ok();
}

Result<std::shared_ptr<EventPartMain>> newEventPartChannelRetentionPolicy(
    std::span<const BytesView> parts) {
  return ParseMainPart<EventPartChannelRetentionPolicy>(
      parts, [](EventPartChannelRetentionPolicy& p, PartReader& r) {
        p.MessageCategory = r.ReadUint16();
        p.MaxDays = r.ReadInt32();
        p.MaxMessages = r.ReadInt32();
      });
}

}  // namespace quor::events
