// The entry of the mapping, and what the mappings of several kinds share: the owner of a
// key ring and the channel of a session key.

#include "quorapp/client_backend/ingest/mapping.h"

namespace quor::client_backend {

Result<std::pair<std::shared_ptr<Row>, bool>> ClientBackend::eventToRow(
    WriteTx* tx, const events::Event& event, SessionKeyChannels& cskParent) {
  MapContext c{*this, tx, cskParent, MapMode::kStore};
  return mapEvent(c, event);
}

Result<std::shared_ptr<OrgRow>> ClientBackend::OrgRowOfEvent(const events::Event& event) {
  // An organisation's mapping has no side effect: the identifying mode gives its whole row.
  SessionKeyChannels cskParent;
  MapContext c{*this, nullptr, cskParent, MapMode::kIdentify};
  QUOR_TRY_ASSIGN(auto mapped, mapEvent(c, event));
  auto row = std::dynamic_pointer_cast<OrgRow>(mapped.first);
  if (!row) return Failf("Not an organisation event: %s", std::string(event.EventType()).c_str());
  return row;
}

Result<Bytes> accountOfKeyRing(ClientBackend& store, BytesView keyring) {
  QUOR_TRY_ASSIGN(auto account, store.FindAccountRowByAccountKeyRingHash(keyring));
  return account->Id;
}

Result<const Bytes*> getChannelFromSessionKey(BytesView session_key, ClientBackend& store,
                                              SessionKeyChannels& cskParent) {
  if (auto it = cskParent.find(session_key); it != cskParent.end()) return &it->second;
  QUOR_TRY_ASSIGN(auto row, store.FindChannelSessionKeyRowByHash(session_key));
  return &cskParent.insert_or_assign(Bytes(session_key), row->Parent).first->second;
}

}  // namespace quor::client_backend
