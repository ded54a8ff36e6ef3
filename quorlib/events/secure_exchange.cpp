/*
 * Carries the three fields of a secure exchange to and from main parts, while its verify refuses
 * every event.
 */
#include "quorlib/events/secure_exchange.h"

#include "quorlib/events/kind_names.h"

namespace quor::events {

std::string_view EventPartSecureExchange::eventType() const {
  return kinds::EventPartSecureExchange;
}

std::vector<Bytes> EventPartSecureExchange::partsAsByteArrays() const { return {Key, Type, Blob}; }

// Reads nothing from the event, so a caller that requires verify to succeed can never accept this
// kind.
Result<void> EventPartSecureExchange::verify(const Event&) const {
  return Fail("verify() not implemented for EventPartSecureExchange");
}

Result<std::shared_ptr<EventPartMain>> newEventPartSecureExchange(
    std::span<const BytesView> parts) {
  // With fewer than three parts a read fails and ParseMainPart returns the error; a fourth part is
  // ignored.
  return ParseMainPart<EventPartSecureExchange>(parts,
                                                [](EventPartSecureExchange& p, PartReader& r) {
                                                  p.Key = r.ReadText();
                                                  p.Type = r.ReadText();
                                                  p.Blob = r.ReadBytes();
                                                });
}

}  // namespace quor::events
