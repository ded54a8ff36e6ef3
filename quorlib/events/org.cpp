/*
 * Turns the founding record of an organisation into its list of main parts and back, and checks it
 * within the event that carries it. The parser must read the fields in the order partsAsByteArrays
 * lists them, since a part is known only by its position.
 */
#include "quorlib/events/org.h"

#include "quorlib/events/backend.h"
#include "quorlib/events/kind_names.h"

namespace quor::events {

std::string_view EventPartOrg::eventType() const { return kinds::EventPartOrg; }

std::vector<Bytes> EventPartOrg::partsAsByteArrays() const {
  return {OrgName, ParentOrgHash, EscrowPublicKey};
}

Result<void> EventPartOrg::verify(const Event& event) const {
  QUOR_TRY(event.verifyPrevEmpty());
  // Only a failed lookup matters; the key ring found is dropped.
  QUOR_TRY(event.backend().FindAccountKeyRingByHash(event.Header.AuthorHash));
  if (OrgName.empty()) return Fail("Org with empty name");
  if (!ParentOrgHash.empty()) return Fail("parent org is not supported");
  if (!EscrowPublicKey.empty()) return Fail("escrow is not supported");
  return Ok();
}

Result<std::shared_ptr<EventPartMain>> newEventPartOrg(std::span<const BytesView> parts) {
  return ParseMainPart<EventPartOrg>(parts, [](EventPartOrg& p, PartReader& r) {
    p.OrgName = r.ReadText();
    p.ParentOrgHash = r.ReadBytes();
    p.EscrowPublicKey = r.ReadBytes();
  });
}

}  // namespace quor::events
