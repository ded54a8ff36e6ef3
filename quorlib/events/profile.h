#pragma once

// EventPartProfile: one item of the author's profile. It hangs off nothing: whose profile
// it is follows from the author alone.

#include "quorlib/events/event.h"
#include "quorlib/events/part.h"

#include <string>

namespace quor::events {

class EventPartProfile final : public EventPartMain {
 public:
  std::string Item;  // the item's name
  Bytes Content;     // not verified

  std::string_view eventType() const override;
  std::vector<Bytes> partsAsByteArrays() const override;
  // No PrevHash, no ParentHash, a non-empty Item.
  Result<void> verify(const Event& event) const override;
};

// Item, Content.
Result<std::shared_ptr<EventPartMain>> newEventPartProfile(std::span<const BytesView> parts);

}  // namespace quor::events
