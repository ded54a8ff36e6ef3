#pragma once

// EventPartSecureExchange: a message handed between devices through the server. It arrives
// through the long poll and goes to the secure-exchange handler; it is never verified or
// stored.

#include "quorlib/events/event.h"
#include "quorlib/events/part.h"

#include <string>

namespace quor::events {

class EventPartSecureExchange final : public EventPartMain {
 public:
  std::string Key;
  std::string Type;
  Bytes Blob;

  std::string_view eventType() const override;
  std::vector<Bytes> partsAsByteArrays() const override;
  // Always "verify() not implemented for EventPartSecureExchange".
  Result<void> verify(const Event& event) const override;
};

// Key, Type, Blob.
Result<std::shared_ptr<EventPartMain>> newEventPartSecureExchange(std::span<const BytesView> parts);

}  // namespace quor::events
