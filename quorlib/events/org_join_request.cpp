/*
 * Checks a request that has no fields of its own, so all that verify judges comes from the event
 * header: the organisation from ParentHash, the requester from AuthorHash and the moment from the
 * server creation time. The requester is followed from key ring to account, and the account to its
 * member event.
 */
#include "quorlib/events/org_join_request.h"

#include "quorlib/events/backend.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/membership_rules.h"
#include "quorlib/quorerr/pub_error.h"

namespace quor::events {

std::string_view EventPartOrgJoinRequest::eventType() const {
  return kinds::EventPartOrgJoinRequest;
}

std::vector<Bytes> EventPartOrgJoinRequest::partsAsByteArrays() const { return {}; }

Result<void> EventPartOrgJoinRequest::verify(const Event& event) const {
  const EventHeader& h = event.Header;
  if (!h.PrevHash.empty()) return Fail("Prev should be empty");
  Backend& backend = event.backend();
  QUOR_TRY_ASSIGN(auto org, backend.FindOrgByHash(h.ParentHash));
  QUOR_TRY_ASSIGN(auto ring, backend.FindAccountKeyRingByHash(h.AuthorHash));
  QUOR_TRY_ASSIGN(auto account, ring->GetParent());
  // Any member event, "b" included, means the account has been in the organisation; a
  // failure to look is no verdict.
  auto member = FoundOrNull(org->OrgMemberEventAtTime(*account, h.Auxiliary.ServerCreationTime));
  if (!member) return Fail(member.error().Wrap("OrgMemberEventAtTime"));
  if (*member != nullptr) return Fail(quorerr::ErrMemberAlready);
  return Ok();
}

Result<std::shared_ptr<EventPartMain>> newEventPartOrgJoinRequest(
    std::span<const BytesView> parts) {
  // The empty reader leaves all parts unread, so a list such as {"x", "y"} parses and is written
  // back as an empty one.
  return ParseMainPart<EventPartOrgJoinRequest>(parts,
                                                [](EventPartOrgJoinRequest&, PartReader&) {});
}

}  // namespace quor::events
