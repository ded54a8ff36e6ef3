// The one writer of rows, with its duplicate rule and the bookkeeping after an insert.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/client_backend_internal.h"
#include "quorapp/client_backend/hex_text.h"
#include "quorapp/dbutil/dbutil.h"
#include "quorlib/quorlog/log.h"

#include <span>

namespace quor::client_backend {
namespace {

std::string ExistsQuery(const std::string& table) {
  return "select 1 from " + table + " where id=?";
}

// The columns of a channel's message table: the message row's first columns, in order.
constexpr size_t kMessageTableColumns = 14;
constexpr std::string_view kMessageTableColumnList =
    "id, parent, prev, author_keyring, client_creation_time, category, "
    "deleteable_content_hash, sig, server_hint, creation_time, deletion_token, data, author, "
    "channel";

// The two insert texts of a channel schema, kept per thread for the last schema asked: a
// write stores the messages of one channel after another.
struct MessageInserts {
  std::string schema, message, text;
};
const MessageInserts& messageInserts(const std::string& schema) {
  thread_local MessageInserts last;
  if (last.message.empty() || last.schema != schema) {
    last.message =
        InsertCmdText(schema + ".message", kMessageTableColumnList, kMessageTableColumns);
    last.text = "insert into " + schema + ".fts_message (rowid, id, text) values (?, ?, ?)";
    last.schema = schema;
  }
  return last;
}

// A message goes into the channel's message table and its full-text row into fts_message
// under the same rowid, as two single-row statements: what the view's insert trigger does,
// without the statement journal SQLite keeps for a trigger's several writes, and without
// the full-text index flushing its pending rows at every statement that opens one, so that
// the full-text rows of one write reach the index together at its end. The write holds both
// statements for its later messages (WriteTx::ExecHeld).
Result<void> insertMessage(WriteTx& tx, const std::string& schema, MessageRow& message,
                           std::span<const dbutil::Arg> args) {
  const MessageInserts& inserts = messageInserts(schema);
  QUOR_TRY_ASSIGN(dbutil::ExecResult inserted,
                  tx.ExecHeld(inserts.message, dbutil::Args(args.first(kMessageTableColumns))));
  auto text = tx.ExecHeld(inserts.text, {inserted.last_insert_id, dbutil::Blob(message.Id),
                                         dbutil::Text(message.Text)});
  if (!text) {
    // No message without its full-text row: the view would not show it.
    (void)tx.Exec("delete from " + schema + ".message where rowid = ?", {inserted.last_insert_id});
    return Fail(text.error());
  }
  return Ok();
}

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
  auto refs = row->columnValues();

  // A message, the row stored most, is told apart first: each other kind a row is tested
  // for costs a comparison of type names when it is not that kind.
  auto* message = rowAs<MessageRow>(*row);
  if (message == nullptr &&
      rowHolder_.load(std::memory_order_relaxed) == std::this_thread::get_id() &&
      SchemaOf(row->getTableName()).empty())
    return Fail(ErrAccountRowAhead);
  if (message == nullptr && rowAs<LocalDeviceRow>(*row) != nullptr) {
    QUOR_TRY_ASSIGN(bool free, isLocalDeviceSlotFree(tx, *row));
    if (!free) return false;
  }

  // A newest-child row is inserted, completed and entered into the newest-child cache as
  // one step for the other users of that cache.
  CachedChild* child = message != nullptr ? message : dynamic_cast<CachedChild*>(row.get());
  std::unique_lock<std::mutex> childLock;
  if (child != nullptr) childLock = std::unique_lock(newestChild_.mu());

  std::vector<dbutil::Arg> args = ToArgs(refs);
  auto inserted = [&]() -> Result<void> {
    if (message != nullptr)
      return insertMessage(tx, channelSchemaName(message->Channel), *message, args);
    QUOR_TRY(tx.Exec(row->insertCmd(row->getTableName()), args));
    return Ok();
  }();
  if (!inserted) {
    auto duplicate = rowIsDuplicate(tx, *row);
    if (!duplicate) return Fail(duplicate.error());
    if (*duplicate) return false;
    return Fail(inserted.error());
  }

  if (message != nullptr) {
    // StoreMore: the search side tables. Its failures are logged only, unless one ended the
    // write's transaction.
    QUOR_TRY(StoreSearchAttachments(tx, *message));
    QUOR_TRY(StoreSearchMentions(tx, *message));
  }
  if (message != nullptr) {
    cacheRow(rowCacheKey(*row, message->Id), row);  // a message's hash is its id
  } else {
    cacheRow(rowCacheKey(*row, row->GetHash()), row);
  }
  if (message == nullptr) updateAtTimeCache(*row);  // no at-time list holds messages
  if (message != nullptr) {
    // A batch's kept newest message follows its own messages.
    BatchLookups::EnterNewestMessage(*this, newestChild_, std::shared_ptr<MessageRow>(row, message));
  } else if (child != nullptr) {
    newestChild_.set(*child);
  }
  tx.queueNotification(row);
  return true;
}

}  // namespace quor::client_backend
