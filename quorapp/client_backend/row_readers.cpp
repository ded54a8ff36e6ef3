// The generic readers: one row by id, and the newest child of a parent.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/client_backend_internal.h"
#include "quorapp/client_backend/hex_text.h"
#include "quorapp/client_backend/type_name.h"
#include "quorlib/quorerr/no_rows.h"
#include "quorlib/quorlog/log.h"

#include <typeinfo>

namespace quor::client_backend {
std::string rowCacheKey(const Row& row, BytesView hash) {
  const Bytes* channel = row.rowChannel();
  std::string key;
  key.reserve(hash.size() + (channel != nullptr ? 1 + channel->size() : 0));
  key.append(hash);
  if (channel != nullptr) {
    key += '@';
    key += *channel;
  }
  return key;
}

Result<std::shared_ptr<Row>> ClientBackend::getFromTable(std::shared_ptr<Row> row, BytesView hash) {
  row->internals().backend = this;
  std::string key = rowCacheKey(*row, hash);
  if (auto cached = rowCache_.Get(key)) {
    const Row& hit = **cached;
    const Row& wanted = *row;
    if (typeid(hit) == typeid(wanted)) {
      if ((*cached)->internals().backend != this) {
        quorlog::Logf("Wrong backend for %s event: %p", TypeNameOf(hit).c_str(),
                      static_cast<void*>((*cached)->internals().backend));
        std::abort();
      }
      return *cached;
    }
    quorlog::Logf("Warning: Found wrong type for %s %s: %s", TypeNameOf(*row).c_str(),
                  UpperHex(hash).c_str(), TypeNameOf(hit).c_str());
  }
  return readFromTable(std::move(row), hash);
}

Result<std::shared_ptr<Row>> ClientBackend::readFromTable(std::shared_ptr<Row> row,
                                                          BytesView hash) {
  std::string table = row->getTableName();
  quorlog::Logf("debug: getFromTable %s, 0x%s", table.c_str(), LowerHex(hash).c_str());
  QUOR_TRY_ASSIGN(auto tx, StartReadTransactionForChannel(SchemaOf(table)));
  auto result = [&]() -> Result<std::shared_ptr<Row>> {
    auto rows = tx->Query(row->selectCmd(table), {dbutil::Blob(hash)});
    if (!rows) return Fail(rows.error().Wrap("Query"));
    auto found = rows->Next();
    if (!found) return Fail(found.error().Wrap("Query"));
    if (!*found) {
      return Fail(quorerr::ErrNoRows.WithText(
          Sprintf("Event not found: %s %s", table.c_str(), UpperHex(hash).c_str())));
    }
    auto refs = row->columnValues();
    if (auto r = rows->Scan(ToDests(refs)); !r) return Fail(r.error().Wrap("Scan"));
    cacheRow(rowCacheKey(*row, hash), row);
    return row;
  }();
  (void)tx->Close();
  return result;
}

Result<std::shared_ptr<Row>> ClientBackend::getLastChildFromTable(
    std::shared_ptr<CachedChild> child) {
  child->internals().backend = this;
  ChildRowLookupData lookup = child->childLookupData();
  // The cache's lock is not held while a read starts: a read may wait for the writing task
  // (TransactionManager::HoldReads), which takes that lock. So the newest child read here
  // is entered only when the cache has not changed since it missed (a child stored or
  // undone meanwhile may make the answer stale); otherwise the next lookup reads again.
  uint64_t missedAt = 0;
  {
    std::unique_lock lock(newestChild_.mu());
    if (auto hash = newestChild_.Get(lookup)) {
      lock.unlock();
      return getFromTable(child, *hash);
    }
    missedAt = newestChild_.changes();
  }

  QUOR_TRY_ASSIGN(auto tx, StartReadTransactionForChannel(childDbSchema(lookup)));
  Bytes id;
  Bytes rowNumber;  // read only so that the aggregate's second column is consumed
  std::vector<dbutil::Arg> args{dbutil::Blob(lookup.ParentHash)};
  if (lookup.Category != 0) args.emplace_back(static_cast<int>(lookup.Category));
  auto scanned = tx->QueryRow(childDatabaseQuery(lookup), args)
                     .Scan({dbutil::Dest::Blob(&id), dbutil::Dest::Blob(&rowNumber)});
  (void)tx->Close();
  if (!scanned) return Fail(scanned.error().Wrap("Scan"));
  if (id.empty()) return Fail(quorerr::ErrNoRows);

  auto row = getFromTable(child, id);
  if (!row) return Fail(row.error().Wrap("getFromTable"));
  if (auto* found = dynamic_cast<CachedChild*>(row->get())) {
    std::lock_guard lock(newestChild_.mu());
    if (newestChild_.changes() == missedAt) newestChild_.set(*found);
  }
  return row;
}

}  // namespace quor::client_backend
