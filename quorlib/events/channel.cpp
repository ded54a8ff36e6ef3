/*
 * Packs, parses and checks the channel event, whose parent is an organisation and whose author
 * must have been a member of it at the event's server time.
 */
#include "quorlib/events/channel.h"

#include "quorlib/events/backend.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/membership_rules.h"
#include "quorlib/events/permission.h"

namespace quor::events {

std::string_view EventPartChannel::eventType() const { return kinds::EventPartChannel; }

// An empty hash still gives one empty part, not an empty list, and the parser reads that part
// back.
std::vector<Bytes> EventPartChannel::partsAsByteArrays() const { return {ParentChannelHash}; }

Result<void> EventPartChannel::verify(const Event& event) const {
  QUOR_TRY(event.verifyPrevEmpty());
  QUOR_TRY_ASSIGN_WRAP(auto org, "FindOrgByHash",
                       event.backend().FindOrgByHash(event.Header.ParentHash));
  QUOR_TRY_ASSIGN(auto account, AuthorAccountOf(event));
  QUOR_TRY(VerifyOrgPermissionAtTime(*org, *account, PermissionMember,
                                     event.Header.Auxiliary.ServerCreationTime));
  // This comes last, so an author who is not a member gets the permission error even when a parent
  // channel is set.
  if (!ParentChannelHash.empty()) return Fail("Parent Channels not supported yet");
  return Ok();
}

Result<std::shared_ptr<EventPartMain>> newEventPartChannel(std::span<const BytesView> parts) {
  return ParseMainPart<EventPartChannel>(
      parts, [](EventPartChannel& p, PartReader& r) { p.ParentChannelHash = r.ReadBytes(); });
}

}  // namespace quor::events
