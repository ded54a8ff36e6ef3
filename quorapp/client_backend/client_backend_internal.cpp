// BackendInternals: the store's own folders' way to the store's inside. Each operation is
// the store's own; see where client_backend_internal.h names it.

#include "quorapp/client_backend/client_backend_internal.h"

namespace quor::client_backend {

// Callers match this error by identity, so this has to stay its one definition: another Error::New
// with the same text would not compare equal. The header's extern declaration gives the const
// external linkage.
const Error ErrAccountRowAhead =
    Error::New("a row of the account database is not stored ahead of the signature checks");

// Dereferenced without a check, so the store must already have its manager; the reference is
// borrowed from the store.
TransactionManager& BackendInternals::manager() { return *store_.manager_; }
dbutil::Conn& BackendInternals::centralConnection() { return *store_.central_; }

const std::string& BackendInternals::accountStorageName() const {
  return store_.accountStorageName_;
}

storage::AccountSecretStorage& BackendInternals::accountSecretStorage() {
  return *store_.accountSecretStorage_;
}

RetentionManager& BackendInternals::retention() { return *store_.retention_; }

Result<void> BackendInternals::registerInitialKeyRingRow(std::shared_ptr<Row> row) {
  return store_.registerInitialKeyRingRow(std::move(row));
}

std::shared_ptr<AccountKeyRingRow> BackendInternals::initialKeyRingRow() const {
  return store_.initialKeyRingRow_;
}

// This is the live cache, not a snapshot. A direct put bypasses the holding back that cacheRow
// does.
lru::LRU<std::shared_ptr<Row>>& BackendInternals::rowCache() { return store_.rowCache_; }
lru::LRU<AtTimeList>& BackendInternals::atTimeCache() { return store_.atTimeCache_; }

void BackendInternals::rowCacheChanged(const Row* row) {
  // A null row means rows were dropped and counts. A put row counts only without a channel: with
  // the count at 7, a key ring row makes it 8 and ends the answers BatchLookups kept at 7, while a
  // message leaves it at 7. Dropped messages must therefore be reported without a row, or kept
  // answers would outlive them.
  if (row == nullptr || row->rowChannel() == nullptr) ++store_.rowCacheChanges_;
}
void BackendInternals::cacheRow(std::string key, std::shared_ptr<Row> row) {
  store_.cacheRow(std::move(key), std::move(row));
}
void BackendInternals::holdCachedRows() { store_.holdCachedRows(); }
void BackendInternals::publishCachedRows() { store_.publishCachedRows(); }
void BackendInternals::dropCachedRows() { store_.dropCachedRows(); }
// Read this before a lookup begins and pass it as `before`; read afterwards, it would hide a
// change made during the lookup.
uint64_t BackendInternals::rowCacheChanges() const { return store_.rowCacheChanges_.load(); }
uint64_t BackendInternals::atTimeChanges() const { return store_.atTimeChanges_.load(); }

NewestChildCache& BackendInternals::newestChildren() { return store_.newestChild_; }

Result<Bytes> BackendInternals::cachedHashAtTime(const Row& asked, const RowFactory& factory,
                                                 std::string_view key, std::string_view where,
                                                 uint64_t t, const ArgList& args) {
  // The newest-first list decides: with creation times 30, 20 and 10, t = 25 or t = 20 picks the
  // row of 20, and t = 5 fails. The lambda refers to the caller's `args`, so it must not be kept
  // beyond this call.
  QUOR_TRY_ASSIGN(AtTimeHit hit,
                  store_.cachedHashAtTime(asked, factory, key, where, t, [&] { return args; }));
  // Copied out, because `hit` ends with this call.
  return *hit.hash;
}

Result<AtTimeList> BackendInternals::atTimeListFor(const RowFactory& factory,
                                                   std::string_view key, std::string_view where,
                                                   const ArgList& args) {
  return store_.atTimeListFor(factory, key, where, [&] { return args; });
}

void BackendInternals::updateAtTimeCache(const Row& stored) { store_.updateAtTimeCache(stored); }

Result<bool> BackendInternals::storeRow(WriteTx& tx, std::shared_ptr<Row> row) {
  return store_.storeRow(tx, std::move(row));
}

// For rows already in the caches; those still held back are forgotten by dropCachedRows.
void BackendInternals::forgetCachedRows(const std::vector<std::shared_ptr<Row>>& rows) {
  store_.forgetCachedRows(rows);
}

Result<bool> BackendInternals::rowIsDuplicate(dbutil::Queryer& q, Row& row) {
  return store_.rowIsDuplicate(q, row);
}

// `row` gives the type to look for and is filled only on a cache miss. On a hit the answer is
// another object, so use the returned pointer.
Result<std::shared_ptr<Row>> BackendInternals::getFromTable(std::shared_ptr<Row> row,
                                                            BytesView hash) {
  return store_.getFromTable(std::move(row), hash);
}

Result<std::shared_ptr<Row>> BackendInternals::getLastChildFromTable(
    std::shared_ptr<CachedChild> child) {
  return store_.getLastChildFromTable(std::move(child));
}

std::string BackendInternals::channelTableName(BytesView channel, std::string_view table) const {
  return store_.channelTableName(channel, table);
}

Result<Bytes> BackendInternals::getLocalAccountId() { return store_.getLocalAccountId(); }

Result<void> BackendInternals::SetRetentionPolicy(WriteTx& tx, BytesView channel, uint16_t category,
                                                  int32_t maxDays, int32_t maxMessages) {
  return store_.SetRetentionPolicy(tx, channel, category, maxDays, maxMessages);
}

// If the second of three channels fails, the first one's deletions are still in the open write and
// the third is untouched; the caller has to undo the write.
Result<void> BackendInternals::purgeMessages(WriteTx& tx, const std::vector<Bytes>& channels) {
  return store_.purgeMessages(tx, channels);
}

Result<void> BackendInternals::purgeMessagesOneChannel(WriteTx& tx, BytesView channel) {
  return store_.purgeMessagesOneChannel(tx, channel);
}

// Success alone does not mean there is something to store: check the flag and the row. Pass the
// same `cskParent` for the whole batch, so that later events find the session keys mapped before
// them.
Result<std::pair<std::shared_ptr<Row>, bool>> BackendInternals::eventToRow(
    WriteTx* tx, const events::Event& event, SessionKeyChannels& cskParent) {
  return store_.eventToRow(tx, event, cskParent);
}

Result<std::vector<Bytes>> BackendInternals::decryptKeyRingKeys(BytesView blob) {
  return store_.decryptKeyRingKeys(blob);
}

Result<std::pair<Bytes, std::shared_ptr<AccountRow>>> BackendInternals::decryptMessageContent(
    BytesView author_keyring, BytesView session_key, BytesView ciphertext) {
  return store_.decryptMessageContent(author_keyring, session_key, ciphertext);
}

// A sealed box does not name its sender, so no author row comes back, unlike
// decryptMessageContent.
Result<Bytes> BackendInternals::decryptInboundIntegrationMessageContent(BytesView session_key,
                                                                        BytesView ciphertext) {
  return store_.decryptInboundIntegrationMessageContent(session_key, ciphertext);
}

}  // namespace quor::client_backend
