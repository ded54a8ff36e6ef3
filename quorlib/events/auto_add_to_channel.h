#pragma once

// EventPartAutoAddToChannel: the channels that new members of an organisation join.
// ParentHash is the organisation; no PrevHash. It is not sent to the server: the
// application keeps it serialized as an organisation preference, with its server time set
// to its client time, so that the rules judge it at the moment its author made it.
//
// Building one: auto part = std::make_shared<EventPartAutoAddToChannel>();
// part->ChannelHashIDs = {channel_hash, ...}; Event ev(part) with Header.ParentHash = org.

#include "quorlib/events/event.h"
#include "quorlib/events/part.h"

#include <vector>

namespace quor::events {

class EventPartAutoAddToChannel final : public EventPartMain {
 public:
  std::vector<Bytes> ChannelHashIDs;  // channel hashes, in order; not checked against the store

  std::string_view eventType() const override;
  // The item count (4 bytes big-endian), then one part per channel hash.
  std::vector<Bytes> partsAsByteArrays() const override;
  // One rule: the author is an admin of the organisation at the server time
  // ("FindOrgByHash failed: %s", "FindAccountKeyRingByHash failed: %s",
  // "keyRing.GetParent failed: %s", then "Not A Member" / "Not An Admin").
  Result<void> verify(const Event& event) const override;
};

// A count part of at least 4 bytes and that many item parts after it; a shorter count
// part or a count beyond the parts that follow is malformed.
Result<std::shared_ptr<EventPartMain>> newEventPartAutoAddToChannel(
    std::span<const BytesView> parts);

}  // namespace quor::events
