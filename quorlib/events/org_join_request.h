#pragma once

// EventPartOrgJoinRequest: the author asks to be admitted to an organisation. It has no
// fields; ParentHash is the organisation and PrevHash is empty.
//
// Building one: Event ev(std::make_shared<EventPartOrgJoinRequest>()) with
// Header.ParentHash = org hash.

#include "quorlib/events/event.h"
#include "quorlib/events/part.h"

namespace quor::events {

class EventPartOrgJoinRequest final : public EventPartMain {
 public:
  std::string_view eventType() const override;
  // The empty list.
  std::vector<Bytes> partsAsByteArrays() const override;
  // In order: "Prev should be empty"; a known organisation, author key ring and author
  // account (their lookup errors unchanged); "Member Already" when the author has any
  // member event in the organisation at the server time, "b" included.
  Result<void> verify(const Event& event) const override;
};

// Takes any list and ignores it.
Result<std::shared_ptr<EventPartMain>> newEventPartOrgJoinRequest(std::span<const BytesView> parts);

}  // namespace quor::events
