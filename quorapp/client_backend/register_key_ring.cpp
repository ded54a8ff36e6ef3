// The registration of an account's first key ring from its event. Kept apart from the rest
// of the store object: it rests on the mapping of events to rows.

#include "quorapp/client_backend/client_backend.h"

#include <map>

namespace quor::client_backend {

Result<void> ClientBackend::RegisterInitialKeyRing(const events::Event& event) {
  SessionKeyChannels cskParent;
  QUOR_TRY_ASSIGN(auto mapped, eventToRow(nullptr, event, cskParent));
  return registerInitialKeyRingRow(std::move(mapped.first));
}

}  // namespace quor::client_backend
