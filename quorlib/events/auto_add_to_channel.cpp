/*
 * Packs the list of channel hashes, reads it back and checks the author's right to issue it.
 * verify finds the organisation through ParentHash and the account through the event's author, and
 * both must be found before the permission can be judged.
 */
#include "quorlib/events/auto_add_to_channel.h"

#include "quorlib/events/backend.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/membership_rules.h"
#include "quorlib/events/permission.h"

namespace quor::events {

std::string_view EventPartAutoAddToChannel::eventType() const {
  return kinds::EventPartAutoAddToChannel;
}

std::vector<Bytes> EventPartAutoAddToChannel::partsAsByteArrays() const {
  std::vector<Bytes> parts;
  AppendList(parts, ChannelHashIDs);
  return parts;
}

Result<void> EventPartAutoAddToChannel::verify(const Event& event) const {
  QUOR_TRY_ASSIGN_WRAP(auto org, "FindOrgByHash",
                       event.backend().FindOrgByHash(event.Header.ParentHash));
  QUOR_TRY_ASSIGN(auto account, AuthorAccountOf(event));
  // The role counts as it was at the event's server time, so an author who stopped being an admin
  // later still passes.
  return VerifyOrgPermissionAtTime(*org, *account, PermissionAdmin,
                                   event.Header.Auxiliary.ServerCreationTime);
}

Result<std::shared_ptr<EventPartMain>> newEventPartAutoAddToChannel(
    std::span<const BytesView> parts) {
  return ParseMainPart<EventPartAutoAddToChannel>(
      parts, [](EventPartAutoAddToChannel& p, PartReader& r) { p.ChannelHashIDs = r.ReadList(); });
}

}  // namespace quor::events
