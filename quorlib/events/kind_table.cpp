#include "quorlib/events/kind_table.h"

#include <unordered_map>
#include <utility>

#include "quorlib/events/account.h"
#include "quorlib/events/account_key_ring.h"
#include "quorlib/events/device.h"
#include "quorlib/events/header_part.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/peer_key_ring_verification.h"
#include "quorlib/events/profile.h"
#include "quorlib/events/secure_exchange.h"
#include "quorlib/events/server.h"

namespace quor::events {
namespace {

// Every kind, by name. Organisation, channel, session-key and message kinds join here.
constexpr std::pair<std::string_view, eventPartNewFunc> kKinds[] = {
    {kinds::EventHeader, newEventHeader},
    {kinds::EventPartServer, newEventPartServer},
    {kinds::EventPartAccount, newEventPartAccount},
    {kinds::EventPartAccountKeyRing, newEventPartAccountKeyRing},
    {kinds::EventPartDevice, newEventPartDevice},
    {kinds::EventPartProfile, newEventPartProfile},
    {kinds::EventPartPeerKeyRingVerification, newEventPartPeerKeyRingVerification},
    {kinds::EventPartSecureExchange, newEventPartSecureExchange},
};

using KindMap = std::unordered_map<std::string_view, eventPartNewFunc>;

const KindMap& newEventPartMap() {
  static const KindMap map(std::begin(kKinds), std::end(kKinds));
  return map;
}

}  // namespace

eventPartNewFunc FindEventPartNewFunc(BytesView name) {
  const auto& map = newEventPartMap();
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

std::vector<std::string_view> KindNames() {
  std::vector<std::string_view> names;
  for (const auto& [name, fn] : newEventPartMap()) names.push_back(name);
  return names;
}

}  // namespace quor::events
