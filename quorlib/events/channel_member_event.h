#pragma once

// EventPartChannelMemberEvent: gives one account (the subject, named by its key ring) a
// state in a channel. ParentHash is the channel; PrevHash the channel's last member event,
// or empty for its first. The member events of one channel form one chain.
//
// Building one: auto part = std::make_shared<EventPartChannelMemberEvent>();
// part->AccountKeyRingHash = subject_key_ring; part->LastOrgMemberEvent = hash of the
// organisation's last member event; part->LastChannelSessionKey = the channel's session
// key event (empty when it has none yet); part->State = "a"; LastMsgCategories and
// LastMsgPerCategory stay empty. Event ev(part) with Header.ParentHash = channel hash and
// Header.PrevHash = last channel member event (or empty).

#include "quorlib/events/event.h"
#include "quorlib/events/part.h"

#include <optional>
#include <string>

namespace quor::events {

// The channel membership states, one ASCII letter each ("o" is not one of them).
inline constexpr std::string_view ChannelStateAdmin = "a";
inline constexpr std::string_view ChannelStateMember = "m";
inline constexpr std::string_view ChannelStateBanned = "b";  // no longer in the channel

class EventPartChannelMemberEvent final : public EventPartMain {
 public:
  Bytes AccountKeyRingHash;       // key ring of the account whose state this is
  Bytes LastOrgMemberEvent;       // the organisation's last member event at the server time
  Bytes LastChannelSessionKey;    // the channel's session key at the server time, or empty
  std::string LastMsgCategories;  // written empty, never read
  Bytes LastMsgPerCategory;       // written empty, never read
  // One letter: "a", "m" or "b". nullopt only in a record built without one (a parsed
  // event always has one, possibly empty); it is written as an empty part.
  std::optional<Bytes> State;

  std::string_view eventType() const override;
  // AccountKeyRingHash, LastOrgMemberEvent, LastChannelSessionKey, LastMsgCategories,
  // LastMsgPerCategory, State.
  std::vector<Bytes> partsAsByteArrays() const override;
  // In order: the chain (transient "Not End of Chain"), the channel, the author (the
  // channel creator's own first member event, or channel permission: member to leave,
  // admin otherwise), the subject (a member of the organisation, not banned there, not
  // already in State), LastOrgMemberEvent and LastChannelSessionKey current at the server
  // time (transient "Not End of Chain" otherwise), the state letter.
  Result<void> verify(const Event& event) const override;
};

// The 6 fields in order; fewer than 6 parts is malformed.
Result<std::shared_ptr<EventPartMain>> newEventPartChannelMemberEvent(
    std::span<const BytesView> parts);

}  // namespace quor::events
