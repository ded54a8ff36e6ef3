#pragma once

// EventPartChannelRetentionPolicy: a channel's rule for how long its messages stay. It
// travels wrapped as a message of category 10001, below the channel's session key current at
// its server time, and follows the channel's latest retention policy (or starts the chain).
// Any channel member may set it. 2147483647 in either limit means no limit of that kind.

#include "quorlib/events/categories.h"
#include "quorlib/events/event.h"
#include "quorlib/events/part.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quor::events {

class EventPartChannelRetentionPolicy final : public EventPartMain {
 public:
  // The category the policy governs (the application writes 1).
  events::MessageCategory MessageCategory = MessageCategoryRegular;
  int32_t MaxDays = 0;      // not negative
  int32_t MaxMessages = 0;  // not negative

  std::string_view eventType() const override;
  // MessageCategory (2 bytes), MaxDays, MaxMessages (4 bytes each, big-endian).
  std::vector<Bytes> partsAsByteArrays() const override;
  // In order: an empty PrevHash, or the message chain rule of category 10001; the parent
  // rule of messages; a known MessageCategory ("Unknown Category: %d"); MaxDays and
  // MaxMessages not negative ("Invalid eventPart.MaxDays: %d",
  // "Invalid eventPart.MaxMessages: %d").
  Result<void> verify(const Event& event) const override;
  std::optional<events::MessageCategory> encapsulateAsMessageCategory() const override {
    return MessageCategoryChannelRetentionPolicy;
  }
};

// MessageCategory, MaxDays, MaxMessages.
Result<std::shared_ptr<EventPartMain>> newEventPartChannelRetentionPolicy(
    std::span<const BytesView> parts);

}  // namespace quor::events
