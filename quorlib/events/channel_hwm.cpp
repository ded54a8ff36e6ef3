/*
 * Writes, checks and parses the read marker of a channel; parsing reads the two hashes in the
 * order partsAsByteArrays writes them, and verify looks at neither.
 */
#include "quorlib/events/channel_hwm.h"

#include "quorlib/events/backend.h"
#include "quorlib/events/kind_names.h"

namespace quor::events {

std::string_view EventPartChannelHWM::eventType() const { return kinds::EventPartChannelHWM; }

std::vector<Bytes> EventPartChannelHWM::partsAsByteArrays() const { return {Device, Message}; }

Result<void> EventPartChannelHWM::verify(const Event& event) const {
  QUOR_TRY(event.verifyPrevEmpty());
  Backend& backend = event.backend();
  // Only the channel's existence matters, so the result is dropped; a failed lookup goes out
  // unwrapped, as the backend's own error.
  QUOR_TRY(backend.FindChannelByHash(event.Header.ParentHash));
  QUOR_TRY_ASSIGN(auto ring, backend.FindAccountKeyRingByHash(event.Header.AuthorHash));
  // Read markers of the own account only, from any of its devices.
  return ring->IsMyKeyRing();
}

Result<std::shared_ptr<EventPartMain>> newEventPartChannelHWM(std::span<const BytesView> parts) {
  return ParseMainPart<EventPartChannelHWM>(parts, [](EventPartChannelHWM& p, PartReader& r) {
    p.Device = r.ReadBytes();
    p.Message = r.ReadBytes();
  });
}

}  // namespace quor::events
