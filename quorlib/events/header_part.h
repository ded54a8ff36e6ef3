#pragma once

// "EventHeader" as a kind: registered in the kind table for completeness. Its main parts are
// the four signed header fields, its auxiliary parts the two header auxiliary fields, and it
// never verifies. No operation builds such an event.

#include "quorlib/events/event.h"
#include "quorlib/events/part.h"

namespace quor::events {

class EventHeaderPart final : public EventPartMain {
 public:
  EventHeader Header;

  std::vector<Bytes> auxiliaryAsByteArrays() const override;
  Result<void> deserializeAuxiliary(std::span<const BytesView> parts) override;
  std::string_view eventType() const override;
  std::vector<Bytes> partsAsByteArrays() const override;
  // Always "verify() not implemented for EventHeader".
  Result<void> verify(const Event& event) const override;
};

// PrevHash, ParentHash, ClientCreationTime (8 bytes), AuthorHash.
Result<std::shared_ptr<EventPartMain>> newEventHeader(std::span<const BytesView> parts);

}  // namespace quor::events
