/*
 * Writes a profile item as the main parts Item and Content, reads them back in that order, and
 * checks that the event stands alone and names its item.
 */
#include "quorlib/events/profile.h"

#include "quorlib/events/kind_names.h"

namespace quor::events {

std::string_view EventPartProfile::eventType() const { return kinds::EventPartProfile; }

std::vector<Bytes> EventPartProfile::partsAsByteArrays() const { return {Item, Content}; }

// Looks only at the event itself, with no Backend lookup; an empty Content passes.
Result<void> EventPartProfile::verify(const Event& event) const {
  if (!event.Header.PrevHash.empty()) return Fail("Profiles don't have prev");
  if (!event.Header.ParentHash.empty()) return Fail("Profiles don't have parent");
  if (Item.empty()) return Fail("Item should not be empty");
  return Ok();
}

Result<std::shared_ptr<EventPartMain>> newEventPartProfile(std::span<const BytesView> parts) {
  return ParseMainPart<EventPartProfile>(parts, [](EventPartProfile& p, PartReader& r) {
    p.Item = r.ReadText();
    p.Content = r.ReadBytes();
  });
}

}  // namespace quor::events
