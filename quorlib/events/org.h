#pragma once

// EventPartOrg: founds an organisation. It hangs off nothing (PrevHash empty; ParentHash
// is left empty and not examined) and is signed by its founder, the organisation's author.
//
// Building one: auto part = std::make_shared<EventPartOrg>(); part->OrgName = name;
// then Event ev(part) and finalize it. ParentOrgHash and EscrowPublicKey stay empty.

#include "quorlib/events/event.h"
#include "quorlib/events/part.h"

#include <string>

namespace quor::events {

class EventPartOrg final : public EventPartMain {
 public:
  std::string OrgName;    // UTF-8; must not be empty
  Bytes ParentOrgHash;    // not supported: must be empty
  Bytes EscrowPublicKey;  // not supported: must be empty

  std::string_view eventType() const override;
  // OrgName, ParentOrgHash, EscrowPublicKey.
  std::vector<Bytes> partsAsByteArrays() const override;
  // In order: no PrevHash ("PrevHash should be empty in EventPartOrg events"), a known
  // author key ring (its lookup error unchanged), "Org with empty name",
  // "parent org is not supported", "escrow is not supported". Any account may found one.
  Result<void> verify(const Event& event) const override;
};

// OrgName, ParentOrgHash, EscrowPublicKey; fewer than 3 parts is malformed.
Result<std::shared_ptr<EventPartMain>> newEventPartOrg(std::span<const BytesView> parts);

}  // namespace quor::events
