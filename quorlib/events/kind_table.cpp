/*
 * Maps the name of an event kind to the function that parses that kind's parts. A constant array
 * pairs each name with its parser, and the first call turns it into a hash map that both public
 * functions share. The lookup hands back a function pointer for the caller to run, so no parsing
 * happens here, while the listing walks the same map. Since both read one map, a listed name can
 * also be looked up.
 */
#include "quorlib/events/kind_table.h"

#include "quorlib/events/account.h"
#include "quorlib/events/account_key_ring.h"
#include "quorlib/events/auto_add_to_channel.h"
#include "quorlib/events/channel.h"
#include "quorlib/events/channel_hwm.h"
#include "quorlib/events/channel_member_event.h"
#include "quorlib/events/device.h"
#include "quorlib/events/header_part.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/message.h"
#include "quorlib/events/message_deletion.h"
#include "quorlib/events/org.h"
#include "quorlib/events/org_join_request.h"
#include "quorlib/events/org_member_event.h"
#include "quorlib/events/peer_key_ring_verification.h"
#include "quorlib/events/profile.h"
#include "quorlib/events/retention_policy.h"
#include "quorlib/events/secure_exchange.h"
#include "quorlib/events/server.h"
#include "quorlib/events/session_key.h"
#include "quorlib/events/session_key_share.h"

#include <unordered_map>
#include <utility>

namespace quor::events {
namespace {

// Every kind, by name: the 20 kinds an event may have.
constexpr std::pair<std::string_view, EventPartNewFunc> kKinds[] = {
    {kinds::EventHeader, newEventHeader},
    {kinds::EventPartServer, newEventPartServer},
    {kinds::EventPartAccount, newEventPartAccount},
    {kinds::EventPartAccountKeyRing, newEventPartAccountKeyRing},
    {kinds::EventPartDevice, newEventPartDevice},
    {kinds::EventPartProfile, newEventPartProfile},
    {kinds::EventPartPeerKeyRingVerification, newEventPartPeerKeyRingVerification},
    {kinds::EventPartSecureExchange, newEventPartSecureExchange},
    {kinds::EventPartOrg, newEventPartOrg},
    {kinds::EventPartOrgMemberEvent, newEventPartOrgMemberEvent},
    {kinds::EventPartOrgJoinRequest, newEventPartOrgJoinRequest},
    {kinds::EventPartAutoAddToChannel, newEventPartAutoAddToChannel},
    {kinds::EventPartChannel, newEventPartChannel},
    {kinds::EventPartChannelMemberEvent, newEventPartChannelMemberEvent},
    {kinds::EventPartChannelHWM, newEventPartChannelHWM},
    {kinds::EventPartChannelSessionKey, newEventPartChannelSessionKey},
    {kinds::EventPartChannelSessionKeyShare, newEventPartChannelSessionKeyShare},
    {kinds::EventPartMessage, newEventPartMessage},
    {kinds::EventPartMessageDeletion, newEventPartMessageDeletion},
    {kinds::EventPartChannelRetentionPolicy, newEventPartChannelRetentionPolicy},
};

using KindMap = std::unordered_map<std::string_view, EventPartNewFunc>;

// A function-local static is initialised exactly once even when several threads arrive together,
// and later calls get the same object. The map's keys are views, not copies, which works because
// they point at string constants that live as long as the program.
const KindMap& newEventPartMap() {
  static const KindMap map(std::begin(kKinds), std::end(kKinds));
  return map;
}

}  // namespace

// The name is matched byte for byte, so a difference in case or a trailing byte yields nullptr.
// The caller must test the result before calling through it.
EventPartNewFunc FindEventPartNewFunc(BytesView name) {
  const auto& map = newEventPartMap();
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

// The returned views stay valid after the vector is gone, as they refer to the name constants.
std::vector<std::string_view> KindNames() {
  std::vector<std::string_view> names;
  for (const auto& [name, fn] : newEventPartMap()) names.push_back(name);
  return names;
}

}  // namespace quor::events
