// The one writer of rows, with its duplicate rule and the bookkeeping after an insert.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/client_backend_internal.h"
#include "quorapp/client_backend/hex_text.h"
#include "quorapp/dbutil/dbutil.h"
#include "quorlib/quorlog/log.h"

namespace quor::client_backend {
namespace {

std::string ExistsQuery(const std::string& table) { return "select 1 from " + table + " where id=?"; }

}  // namespace

std::string ClientBackend::channelSchemaName(BytesView channel) const {
  return dbutil::ChannelSchemaName(accountStorageName_, channel);
}

std::string ClientBackend::channelTableName(BytesView channel, std::string_view table) const {
  return channelSchemaName(channel) + "." + std::string(table);
}

Result<bool> ClientBackend::rowIsDuplicate(dbutil::Queryer& q, Row& row) {
  Bytes id = row.GetHash();
  auto rows = q.Query(ExistsQuery(row.getTableName()), {dbutil::Blob(id)});
  if (!rows) return Fail(rows.error());
  QUOR_TRY_ASSIGN(bool found, rows->Next());
  return found;
}

// The local device table holds this device only: the first device row stored is the
// device's own (written when the device is created), and a device event of any other
// device, of the own account or a peer, must not become a second row beside it, since
// device sign-in reads that table as a single row.
Result<bool> ClientBackend::isLocalDeviceSlotFree(WriteTx& tx, const Row& row) {
  auto rows = tx.Query("select id from local_device");
  if (!rows) return Fail(rows.error());
  for (;;) {
    QUOR_TRY_ASSIGN(bool more, rows->Next());
    if (!more) return true;
    Bytes id;
    QUOR_TRY(rows->Scan({dbutil::Dest::Blob(&id)}));
    if (id != row.GetHash()) {
      quorlog::Logf("debug: storeRow: device %s is not the local device %s; not stored",
                    quorlog::ID2String(row.GetHash()).c_str(), quorlog::ID2String(id).c_str());
      return false;
    }
  }
}

Result<bool> ClientBackend::storeRow(WriteTx& tx, std::shared_ptr<Row> row) {
  row->internals().backend = this;
  std::string table = row->getTableName();
  auto refs = row->columnValues();

  if (dynamic_cast<LocalDeviceRow*>(row.get()) != nullptr) {
    QUOR_TRY_ASSIGN(bool free, isLocalDeviceSlotFree(tx, *row));
    if (!free) return false;
  }

  // A newest-child row is inserted, completed and entered into the newest-child cache as
  // one step for the other users of that cache.
  auto* child = dynamic_cast<cachedChild*>(row.get());
  std::unique_lock<std::mutex> childLock;
  if (child != nullptr) childLock = std::unique_lock(newestChild_.mu());

  auto inserted = tx.Exec(row->insertCmd(table), ToArgs(refs));
  if (!inserted) {
    auto duplicate = rowIsDuplicate(tx, *row);
    if (!duplicate) return Fail(duplicate.error());
    if (*duplicate) return false;
    return Fail(inserted.error());
  }

  if (auto* message = dynamic_cast<MessageRow*>(row.get())) {
    // StoreMore: the search side tables. Its failures are logged only.
    StoreSearchAttachments(tx, *message);
    StoreSearchMentions(tx, *message);
  }
  rowCache_.Put(rowCacheKey(*row, row->GetHash()), row);
  updateAtTimeCache(*row);
  if (child != nullptr) newestChild_.set(*child);
  tx.queueNotification(row);
  return true;
}

}  // namespace quor::client_backend
