#pragma once

// EventPartChannel: creates a channel of an organisation. ParentHash is the organisation;
// PrevHash is empty. Any member of the organisation may create one.
//
// Building one: auto part = std::make_shared<EventPartChannel>();
// part->ParentChannelHash = parent_channel (normally empty); Event ev(part) with
// Header.ParentHash = org hash.

#include "quorlib/events/event.h"
#include "quorlib/events/part.h"

namespace quor::events {

class EventPartChannel final : public EventPartMain {
 public:
  Bytes ParentChannelHash;  // not supported: must be empty

  std::string_view eventType() const override;
  // ParentChannelHash.
  std::vector<Bytes> partsAsByteArrays() const override;
  // In order: no PrevHash; the author is a member of the organisation at the server time
  // ("FindOrgByHash failed: %s", "FindAccountKeyRingByHash failed: %s",
  // "keyRing.GetParent failed: %s", "Not A Member"); "Parent Channels not supported yet".
  Result<void> verify(const Event& event) const override;
};

// ParentChannelHash; no part at all is malformed.
Result<std::shared_ptr<EventPartMain>> newEventPartChannel(std::span<const BytesView> parts);

}  // namespace quor::events
