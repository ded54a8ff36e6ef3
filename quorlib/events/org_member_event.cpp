#include "quorlib/events/org_member_event.h"

#include "quorlib/events/backend.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/membership_rules.h"
#include "quorlib/events/permission.h"
#include "quorlib/quorerr/pub_error.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"

namespace quor::events {
namespace {

// Rule 1: PrevHash is the organisation's last member event, whose server time is not later
// than this one's; or the organisation has none yet and PrevHash is empty.
Result<void> VerifyChain(const Event& event) {
  const EventHeader& h = event.Header;
  QUOR_TRY_ASSIGN_WRAP(auto org, "FindOrgByHash", event.backend().FindOrgByHash(h.ParentHash));
  auto last = org->LastMemberEvent();
  if (!last) {
    // Only "no member event yet" lets a member event start the chain; a failure to look
    // must not let a second first member event in.
    if (!h.PrevHash.empty() || !quorerr::IsNotFound(last.error())) {
      return Fail(last.error().Wrap("LastMemberEvent"));
    }
    return Ok();
  }
  const Bytes last_hash = (*last)->GetHash();
  if (last_hash != h.PrevHash) {
    quorlog::Logf("debug: OME PrevHash doesn't match: %s != %s", util::HexLower(last_hash).c_str(),
                  util::HexLower(h.PrevHash).c_str());
    return Fail(quorerr::ErrNotEndOfChain);
  }
  QUOR_TRY_ASSIGN(uint64_t last_time, (*last)->GetServerCreationTime());
  if (last_time > h.Auxiliary.ServerCreationTime) {
    return Fail("Server creation time not increasing");
  }
  return Ok();
}

// Rule 2: the founder's own first member event, or org permission of the author: member to
// ban itself (leave), admin for everything else.
Result<void> VerifyAuthor(const Event& event, const EventPartOrgMemberEvent& part) {
  const EventHeader& h = event.Header;
  QUOR_TRY_ASSIGN_WRAP(auto org, "FindOrgByHash", event.backend().FindOrgByHash(h.ParentHash));
  const bool about_itself = h.AuthorHash == part.AccountKeyRingHash;
  if (h.PrevHash.empty() && about_itself) {
    // The first member event of an organisation passes without a permission only when its
    // author founded the organisation; anyone else who knows an organisation without
    // members could otherwise make itself its owner.
    QUOR_TRY_ASSIGN(bool founder, IsCreatorKeyRing(*org, h.AuthorHash));
    if (founder) return Ok();
  }
  QUOR_TRY_ASSIGN(auto account, AuthorAccountOf(event));
  const Permission needed =
      part.State == OrgStateBanned && about_itself ? PermissionMember : PermissionAdmin;
  return VerifyOrgPermissionAtTime(*org, *account, needed, h.Auxiliary.ServerCreationTime);
}

// Rule 3: the subject does not already have this state at the server time.
Result<void> VerifySubject(const Event& event, const EventPartOrgMemberEvent& part) {
  const EventHeader& h = event.Header;
  Backend& backend = event.backend();
  QUOR_TRY_ASSIGN_WRAP(auto org, "FindOrgByHash", backend.FindOrgByHash(h.ParentHash));
  QUOR_TRY_ASSIGN(auto account,
                  SubjectAccountOf(backend, part.AccountKeyRingHash, "AccountKeyRing.Parent"));
  auto current = FoundOrNull(org->OrgMemberEventAtTime(*account, h.Auxiliary.ServerCreationTime));
  if (!current) return Fail(current.error().Wrap("OrgMemberEventAtTime"));
  if (*current != nullptr && (*current)->GetState() == part.State) {
    return Fail(quorerr::ErrMemberAlready);
  }
  return Ok();
}

// Rule 4: one of the four state letters.
Result<void> VerifyState(const EventPartOrgMemberEvent& part) {
  const Bytes& s = part.State;
  if (s == OrgStateAdmin || s == OrgStateBanned || s == OrgStateMember || s == OrgStateOwner) {
    return Ok();
  }
  return Failf("Unknown state: %s", DebugBytes(s).c_str());
}

}  // namespace

std::string_view EventPartOrgMemberEvent::eventType() const {
  return kinds::EventPartOrgMemberEvent;
}

std::vector<Bytes> EventPartOrgMemberEvent::partsAsByteArrays() const {
  return {AccountKeyRingHash, State};
}

Result<void> EventPartOrgMemberEvent::verify(const Event& event) const {
  QUOR_TRY(VerifyChain(event));
  QUOR_TRY(VerifyAuthor(event, *this));
  QUOR_TRY(VerifySubject(event, *this));
  return VerifyState(*this);
}

Result<std::shared_ptr<EventPartMain>> newEventPartOrgMemberEvent(
    std::span<const BytesView> parts) {
  return ParseMainPart<EventPartOrgMemberEvent>(parts,
                                                [](EventPartOrgMemberEvent& p, PartReader& r) {
                                                  p.AccountKeyRingHash = r.ReadBytes();
                                                  p.State = r.ReadBytes();
                                                });
}

}  // namespace quor::events
