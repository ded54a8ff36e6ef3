#include "quorlib/events/channel_member_event.h"

#include "quorlib/events/backend.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/membership_rules.h"
#include "quorlib/events/org_member_event.h"
#include "quorlib/events/permission.h"
#include "quorlib/quorerr/pub_error.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"

namespace quor::events {
namespace {

using Part = EventPartChannelMemberEvent;

ViewResult<Channel> FindChannel(const Event& event) {
  return event.backend().FindChannelByHash(event.Header.ParentHash);
}

// The channel with a failure wrapped as "FindChannelByHash failed: %s".
ViewResult<Channel> FindChannelWrapped(const Event& event) {
  QUOR_TRY_ASSIGN_WRAP(auto channel, "FindChannelByHash", FindChannel(event));
  return channel;
}

// Rule 1: PrevHash is the channel's last member event, whose server time is not later than
// this one's; or the channel has none yet and PrevHash is empty.
Result<void> VerifyChannelMemberChain(const Event& event) {
  const EventHeader& h = event.Header;
  QUOR_TRY_ASSIGN(auto channel, FindChannel(event));
  auto last = channel->LastMemberEvent();
  if (!last) {
    // Only "no member event yet" starts the chain; a failure to look is passed on.
    if (!h.PrevHash.empty() || !quorerr::IsNotFound(last.error())) return Fail(last.error());
    return Ok();
  }
  const Bytes last_hash = (*last)->GetHash();
  if (last_hash != h.PrevHash) {
    quorlog::Logf("debug: Expecting last channel member event %s but found %s",
                  util::HexLower(h.PrevHash).c_str(), util::HexLower(last_hash).c_str());
    return Fail(quorerr::ErrNotEndOfChain);
  }
  QUOR_TRY_ASSIGN(uint64_t last_time, (*last)->GetServerCreationTime());
  if (last_time > h.Auxiliary.ServerCreationTime) {
    return Fail("Server creation time not increasing");
  }
  return Ok();
}

// Rule 3: the creator's own first member event, or channel permission of the author:
// member to ban itself (leave), admin for everything else.
Result<void> VerifyAuthor(const Event& event, const Part& part) {
  const EventHeader& h = event.Header;
  QUOR_TRY_ASSIGN(auto channel, FindChannelWrapped(event));
  const bool about_itself = h.AuthorHash == part.AccountKeyRingHash;
  if (h.PrevHash.empty() && about_itself) {
    // Only the channel's creator may make itself its first member without a permission;
    // anyone else who knows a channel without members could otherwise take it over.
    QUOR_TRY_ASSIGN(bool creator, IsCreatorKeyRing(*channel, h.AuthorHash));
    if (creator) return Ok();
  }
  QUOR_TRY_ASSIGN(auto account, AuthorAccountOf(event));
  const Permission needed =
      part.State == ChannelStateBanned && about_itself ? PermissionMember : PermissionAdmin;
  return VerifyChannelPermissionAtTime(*channel, *account, needed, h.Auxiliary.ServerCreationTime);
}

// Rule 4: the subject is a member of the organisation, not banned from it, and does not
// already have this state in the channel.
Result<void> VerifySubject(const Event& event, const Part& part) {
  const uint64_t t = event.Header.Auxiliary.ServerCreationTime;
  QUOR_TRY_ASSIGN(auto channel, FindChannelWrapped(event));
  QUOR_TRY_ASSIGN(auto org, channel->GetParent());
  QUOR_TRY_ASSIGN(auto account,
                  SubjectAccountOf(event.backend(), part.AccountKeyRingHash, "keyRing.GetParent"));
  QUOR_TRY_ASSIGN_WRAP(auto in_org, "AccountStateAtTime", org->OrgMemberEventAtTime(*account, t));
  const std::string org_state = in_org->GetState();
  if (org_state == OrgStateBanned) return Fail(quorerr::ErrMemberBanned);
  if (org_state != OrgStateAdmin && org_state != OrgStateMember && org_state != OrgStateOwner) {
    return Failf("Unknown state: %s", DebugOrgMemberEvent(*in_org).c_str());
  }
  auto current = FoundOrNull(channel->ChannelMemberEventAtTime(*account, t));
  if (!current) return Fail(current.error().Wrap("ChannelMemberEventAtTime"));
  if (*current != nullptr && part.State == (*current)->GetState()) {
    return Fail(quorerr::ErrMemberAlready);
  }
  return Ok();
}

// Rule 5: LastOrgMemberEvent is the organisation's last member event at the server time.
Result<void> VerifyLastOrgMemberEvent(const Event& event, const Part& part) {
  const uint64_t t = event.Header.Auxiliary.ServerCreationTime;
  QUOR_TRY_ASSIGN(auto channel, FindChannelWrapped(event));
  QUOR_TRY_ASSIGN(auto org, channel->GetParent());
  QUOR_TRY_ASSIGN_WRAP(auto last, "AccountStateAtTime", org->LastOrgMemberEventAtTime(t));
  const Bytes found = last->GetHash();
  if (found != part.LastOrgMemberEvent) {
    quorlog::Logf("debug: Expected %s as last org member event, got %s",
                  util::HexLower(part.LastOrgMemberEvent).c_str(), util::HexLower(found).c_str());
    return Fail(quorerr::ErrNotEndOfChain);
  }
  return Ok();
}

// Rule 6: a named LastChannelSessionKey is the channel's session key at the server time.
Result<void> VerifyLastChannelSessionKey(const Event& event, const Part& part) {
  if (part.LastChannelSessionKey.empty()) return Ok();
  const uint64_t t = event.Header.Auxiliary.ServerCreationTime;
  QUOR_TRY_ASSIGN(auto channel, FindChannelWrapped(event));
  QUOR_TRY_ASSIGN(auto key, channel->SessionKeyAtTime(t));
  const Bytes found = key->GetHash();
  if (found != part.LastChannelSessionKey) {
    quorlog::Logf("debug: Expected %s as session key at time %llu, got %s",
                  util::HexLower(part.LastChannelSessionKey).c_str(),
                  static_cast<unsigned long long>(t), util::HexLower(found).c_str());
    return Fail(quorerr::ErrNotEndOfChain);
  }
  return Ok();
}

// Rule 7: exactly one of the letters "a", "b", "m".
Result<void> VerifyState(const Event& event, const Part& part) {
  if (!part.State) {
    return Failf("We need some kind of state for event %s",
                 util::HexLower(event.Footer.Hash).c_str());
  }
  const Bytes& s = *part.State;
  if (s.size() != 1) return Failf("Wrong state length, expecting 1, got %zu", s.size());
  if (s == ChannelStateAdmin || s == ChannelStateBanned || s == ChannelStateMember) return Ok();
  return Failf("Unknown channel member event state: %s",
               ByteAsCharacter(static_cast<unsigned char>(s[0])).c_str());
}

}  // namespace

std::string_view EventPartChannelMemberEvent::eventType() const {
  return kinds::EventPartChannelMemberEvent;
}

std::vector<Bytes> EventPartChannelMemberEvent::partsAsByteArrays() const {
  return {AccountKeyRingHash, LastOrgMemberEvent, LastChannelSessionKey,
          LastMsgCategories,  LastMsgPerCategory, State.value_or(Bytes())};
}

Result<void> EventPartChannelMemberEvent::verify(const Event& event) const {
  QUOR_TRY(VerifyChannelMemberChain(event));
  QUOR_TRY(FindChannel(event));  // rule 2: the channel exists
  QUOR_TRY(VerifyAuthor(event, *this));
  QUOR_TRY(VerifySubject(event, *this));
  QUOR_TRY(VerifyLastOrgMemberEvent(event, *this));
  QUOR_TRY(VerifyLastChannelSessionKey(event, *this));
  return VerifyState(event, *this);
}

Result<std::shared_ptr<EventPartMain>> newEventPartChannelMemberEvent(
    std::span<const BytesView> parts) {
  return ParseMainPart<EventPartChannelMemberEvent>(
      parts, [](EventPartChannelMemberEvent& p, PartReader& r) {
        p.AccountKeyRingHash = r.ReadBytes();
        p.LastOrgMemberEvent = r.ReadBytes();
        p.LastChannelSessionKey = r.ReadBytes();
        p.LastMsgCategories = r.ReadText();
        p.LastMsgPerCategory = r.ReadBytes();
        p.State = r.ReadBytes();
      });
}

}  // namespace quor::events
