// The entry of the mapping, and what the mappings of several kinds share: the owner of a
// key ring and the channel of a session key.

#include "quorapp/client_backend/ingest/mapping.h"

namespace quor::client_backend {

Result<std::pair<std::shared_ptr<Row>, bool>> ClientBackend::eventToRow(
    WriteTx* tx, const events::Event& event, std::map<Bytes, Bytes>& cskParent) {
  mapContext c{*this, tx, cskParent, MapMode::kStore};
  return mapEvent(c, event);
}

Result<Bytes> accountOfKeyRing(ClientBackend& store, BytesView keyring) {
  QUOR_TRY_ASSIGN(auto account, store.FindAccountRowByAccountKeyRingHash(keyring));
  return account->Id;
}

Result<Bytes> getChannelFromSessionKey(BytesView session_key, ClientBackend& store,
                                       std::map<Bytes, Bytes>& cskParent) {
  if (auto it = cskParent.find(Bytes(session_key)); it != cskParent.end()) return it->second;
  QUOR_TRY_ASSIGN(auto key, store.FindChannelSessionKeyRowByHash(session_key));
  return key->Parent;
}

}  // namespace quor::client_backend
