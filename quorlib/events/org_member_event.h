#pragma once

// EventPartOrgMemberEvent: gives one account (the subject, named by its key ring) a
// membership state in an organisation. ParentHash is the organisation; PrevHash the
// organisation's last member event, or empty for its first. The member events of one
// organisation form one chain.
//
// Building one: auto part = std::make_shared<EventPartOrgMemberEvent>();
// part->AccountKeyRingHash = subject_key_ring; part->State = "m"; then Event ev(part) with
// Header.ParentHash = org hash and Header.PrevHash = last member event hash (or empty).

#include "quorlib/events/event.h"
#include "quorlib/events/part.h"

namespace quor::events {

// The organisation membership states, one ASCII letter each.
inline constexpr std::string_view OrgStateOwner = "o";
inline constexpr std::string_view OrgStateAdmin = "a";
inline constexpr std::string_view OrgStateMember = "m";
inline constexpr std::string_view OrgStateBanned = "b";  // no longer a member

class EventPartOrgMemberEvent final : public EventPartMain {
 public:
  Bytes AccountKeyRingHash;  // key ring of the account whose state this is
  Bytes State;               // one letter: "o", "a", "m" or "b"

  std::string_view eventType() const override;
  // AccountKeyRingHash, State.
  std::vector<Bytes> partsAsByteArrays() const override;
  // In order: the chain (PrevHash is the organisation's last member event, transient
  // "Not End of Chain" otherwise; server times not decreasing), the author (the founder's
  // own first member event, or org permission: member to ban oneself, admin otherwise),
  // the subject ("Member Already" when it has State at the server time), the state letter.
  // Only the organisation's author may write its first member event about itself without
  // a permission; anyone else needs the permission like any later member event.
  Result<void> verify(const Event& event) const override;
};

// AccountKeyRingHash, State; fewer than 2 parts is malformed.
Result<std::shared_ptr<EventPartMain>> newEventPartOrgMemberEvent(std::span<const BytesView> parts);

}  // namespace quor::events
