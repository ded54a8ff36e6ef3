/*
 * Turns a key ring verification into its two main parts and back, and checks it against the event
 * header and the Backend. Writer and parser keep the same field order, since the hash and
 * signature cover that list.
 */
#include "quorlib/events/peer_key_ring_verification.h"

#include "quorlib/events/backend.h"
#include "quorlib/events/kind_names.h"

namespace quor::events {

std::string_view EventPartPeerKeyRingVerification::eventType() const {
  return kinds::EventPartPeerKeyRingVerification;
}

std::vector<Bytes> EventPartPeerKeyRingVerification::partsAsByteArrays() const {
  return {VerifiedKeyRingHash, Method};
}

Result<void> EventPartPeerKeyRingVerification::verify(const Event& event) const {
  if (!event.Header.PrevHash.empty()) return Fail("Prev should be empty");
  if (!event.Header.ParentHash.empty()) return Fail("Parent should be empty");
  // Both key rings must be found through the event's Backend; a failed lookup ends the check
  // before Method is looked at.
  QUOR_TRY(event.backend().FindAccountKeyRingByHash(event.Header.AuthorHash));
  QUOR_TRY(event.backend().FindAccountKeyRingByHash(VerifiedKeyRingHash));
  if (Method.empty()) return Fail("Method should not be empty");
  return Ok();
}

Result<std::shared_ptr<EventPartMain>> newEventPartPeerKeyRingVerification(
    std::span<const BytesView> parts) {
  return ParseMainPart<EventPartPeerKeyRingVerification>(
      parts, [](EventPartPeerKeyRingVerification& p, PartReader& r) {
        p.VerifiedKeyRingHash = r.ReadBytes();
        p.Method = r.ReadText();
      });
}

}  // namespace quor::events
