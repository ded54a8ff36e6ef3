#pragma once

// EventPartChannelHWM: how far the own account has read in a channel (its read
// high-water mark). ParentHash is the channel; PrevHash is empty; the author is a key ring
// of the own account. Exempt from the creation-time window.
//
// Building one: auto part = std::make_shared<EventPartChannelHWM>(); part->Device =
// device event hash; part->Message = newest message read; Event ev(part) with
// Header.ParentHash = channel hash.

#include "quorlib/events/event.h"
#include "quorlib/events/part.h"

namespace quor::events {

class EventPartChannelHWM final : public EventPartMain {
 public:
  Bytes Device;   // hash of the device event of the device that read; not examined
  Bytes Message;  // hash of the newest message read in the channel; not examined

  std::string_view eventType() const override;
  // Device, Message.
  std::vector<Bytes> partsAsByteArrays() const override;
  // In order: no PrevHash; a known channel (lookup error unchanged); an author key ring
  // (lookup error unchanged) of the own account (IsMyKeyRing's error unchanged).
  Result<void> verify(const Event& event) const override;
};

// Device, Message; fewer than 2 parts is malformed.
Result<std::shared_ptr<EventPartMain>> newEventPartChannelHWM(std::span<const BytesView> parts);

}  // namespace quor::events
