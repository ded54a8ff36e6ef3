#pragma once

// EventPartPeerKeyRingVerification: the author's statement that it has verified another
// account's key ring. It hangs off nothing and is tied to its author alone.

#include "quorlib/events/event.h"
#include "quorlib/events/part.h"

#include <string>

namespace quor::events {

class EventPartPeerKeyRingVerification final : public EventPartMain {
 public:
  Bytes VerifiedKeyRingHash;  // hash id of the verified key ring
  std::string Method;         // how it was verified, as the front end names it

  std::string_view eventType() const override;
  std::vector<Bytes> partsAsByteArrays() const override;
  // No PrevHash, no ParentHash, a known author key ring, a known verified key ring, a
  // non-empty Method.
  Result<void> verify(const Event& event) const override;
};

// VerifiedKeyRingHash, Method.
Result<std::shared_ptr<EventPartMain>> newEventPartPeerKeyRingVerification(
    std::span<const BytesView> parts);

}  // namespace quor::events
