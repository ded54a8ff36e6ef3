/*
 * Runs a select lazily and turns its records into rows that are also put into the row cache. The
 * first step opens the read and the cursor, later steps reuse them, and the end or a failing
 * record closes both. The list queries drive the same steps to the end and return the rows as one
 * vector.
 */
#include "quorapp/client_backend/enumerate.h"

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/client_backend_internal.h"

namespace quor::client_backend {

Result<void> Rows::open(Row& row, bool grouped) {
  row.internals().backend = &store_;
  std::string table = row.getTableName();
  // The where and group texts are pasted in as they are, so either may end in an "order by". In
  // SQLite, a lone max() makes the other columns come from the record holding the maximum, which
  // is how the highest rowid of each group wins.
  std::string sql =
      grouped ? "select max(rowid), * from " + table + " " + where_ + " group by " + group_
              : row.selectCmdWhere(table, where_);
  QUOR_TRY_ASSIGN(auto tx, store_.StartReadTransactionForChannel(SchemaOf(table)));
  auto args = args_.Views();
  auto cursor = tx->Query(sql, args);
  // The transaction is still local here, so a failed query leaves tx_ null and finished_ false,
  // and the next step tries to open again.
  if (!cursor) {
    (void)tx->Close();
    return Fail(cursor.error());
  }
  tx_ = std::move(tx);
  cursor_.emplace(std::move(*cursor));
  return Ok();
}

Result<bool> Rows::step(const std::shared_ptr<Row>& row, bool grouped) {
  if (finished_) return false;
  if (!tx_) QUOR_TRY(open(*row, grouped));
  auto more = cursor_->Next();
  if (!more || !*more) {
    Close();
    if (!more) return Fail(more.error());
    return false;
  }
  auto refs = row->columnValues();
  std::vector<dbutil::Dest> dests;
  int64_t maxRowid = 0;
  // The extra leading column needs a destination to keep the others aligned; its value is then
  // dropped.
  if (grouped) dests.emplace_back(&maxRowid);
  for (const auto& ref : refs) dests.push_back(ref.ToDest());
  if (auto r = cursor_->Scan(dests); !r) {
    Close();
    return Fail(r.error());
  }
  row->internals().backend = &store_;
  // The key needs the scanned hash, so this follows the scan. The cache shares the row object, so
  // refilling it in a later step would change the cached row too.
  BackendInternals(store_).cacheRow(rowCacheKey(*row, row->GetHash()), row);
  return true;
}

Result<bool> Rows::Next(const std::shared_ptr<Row>& row) { return step(row, false); }

Result<bool> Rows::GroupedNext(const std::shared_ptr<Row>& row) { return step(row, true); }

void Rows::Close() {
  finished_ = true;
  // The cursor reads through the transaction, so it goes first.
  if (cursor_) {
    cursor_->Close();
    cursor_.reset();
  }
  if (tx_) {
    (void)tx_->Close();
    tx_.reset();
  }
}

std::unique_ptr<Rows> ClientBackend::EnumerateRows(std::string where, std::string group,
                                                   ArgList args) {
  return std::make_unique<Rows>(*this, std::move(where), std::move(group), std::move(args));
}

namespace {

Result<std::vector<std::shared_ptr<Row>>> Gather(Rows& rows, const RowFactory& factory,
                                                 bool grouped) {
  std::vector<std::shared_ptr<Row>> out;
  for (;;) {
    // A new object for each record keeps the returned rows distinct.
    std::shared_ptr<Row> row = factory();
    QUOR_TRY_ASSIGN(bool more, grouped ? rows.GroupedNext(row) : rows.Next(row));
    if (!more) return out;
    out.push_back(std::move(row));
  }
}

}  // namespace

Result<std::vector<std::shared_ptr<Row>>> ClientBackend::EnumerateRowsSimple(
    const RowFactory& factory, std::string where, ArgList args) {
  auto rows = EnumerateRows(std::move(where), "", std::move(args));
  return Gather(*rows, factory, false);
}

// Here group comes before where, the reverse of EnumerateRows; both are strings, so a swap would
// still compile.
Result<std::vector<std::shared_ptr<Row>>> ClientBackend::EnumerateRowsGrouped(
    const RowFactory& factory, std::string group, std::string where, ArgList args) {
  auto rows = EnumerateRows(std::move(where), std::move(group), std::move(args));
  return Gather(*rows, factory, true);
}

}  // namespace quor::client_backend
