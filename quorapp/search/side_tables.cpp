#include "quorapp/search/side_tables.h"

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/enumerate.h"
#include "quorapp/search/search_error.h"
#include "quorlib/quorlog/log.h"

#include <cstdint>
#include <memory>

namespace quor::search {
namespace {

// The applied value of the channel's search_tables_built row.
Result<int64_t> ReadApplied(dbutil::Queryer& q, const std::string& schema) {
  int64_t applied = 0;
  QUOR_TRY(q.QueryRow("select applied from " + schema + ".search_tables_built").Scan({&applied}));
  return applied;
}

}  // namespace

Result<std::unique_ptr<client_backend::ReadTx>> readWithCurrentSideTables(
    client_backend::ClientBackend& store, const client_backend::ChannelRow& channel) {
  const std::string schema = store.GetMessageSchema(channel);
  auto tx = store.StartReadTransactionForChannel(schema);
  if (!tx) return Fail(panicErrorf(tx.error(), "Failed to open channel database"));
  auto applied = ReadApplied(**tx, schema);
  if (applied && *applied == kSideTablesCurrent) {
    quorlog::Logf("Current version of search-tables already installed");
    return std::move(*tx);
  }
  // Closed before anything else: the rebuild's write waits for every read of the store, and
  // a task may not ask for a write while it holds a read.
  (void)(*tx)->Close();
  if (!applied) return Fail(panicErrorf(applied.error(), "Failed to read search_tables_built"));
  quorlog::Logf("Updating search-tables");
  QUOR_TRY_ASSIGN(bool rebuilt, realUpdateDb(store, channel));
  // Not rebuilt: another task did it since the read above (realUpdateDb has logged that).
  if (rebuilt) quorlog::Logf("Updating search-tables done");
  auto again = store.StartReadTransactionForChannel(schema);
  if (!again) return Fail(panicError(again.error()));
  return std::move(*again);
}

Result<void> updateDb(client_backend::ClientBackend& store,
                      const client_backend::ChannelRow& channel) {
  QUOR_TRY_ASSIGN(auto tx, readWithCurrentSideTables(store, channel));
  (void)tx->Close();
  return Ok();
}

namespace {

// The rebuild inside the open write `tx`.
Result<bool> Rebuild(client_backend::ClientBackend& store,
                     const client_backend::ChannelRow& channel, const std::string& schema,
                     client_backend::WriteTx& tx) {
  auto applied = ReadApplied(tx, schema);
  if (!applied) return Fail(panicErrorf(applied.error(), "Failed to read search_tables_built"));
  if (*applied == kSideTablesCurrent) {
    quorlog::Logf("Current version of search-tables already installed");
    return false;
  }
  if (auto r = tx.Exec("delete from " + schema + ".search_attachment"); !r) {
    return Fail(panicErrorf(r.error(), "Failed to delete from search_attachment table"));
  }
  if (auto r = tx.Exec("delete from " + schema + ".search_mentioned"); !r) {
    return Fail(panicErrorf(r.error(), "Failed to delete from search_mentioned table"));
  }
  {
    // Its read is closed at the end of this block, before the write commits.
    auto rows = store.EnumerateRows("where data IS NOT NULL", "", {});
    for (;;) {
      auto message = std::make_shared<client_backend::MessageRow>();
      message->Channel = channel.Id;
      auto more = rows->Next(message);
      if (!more) return Fail(panicErrorf(more.error(), "Failed to create search_attachment table"));
      if (!*more) break;
      // Each fails only when its failure ended the write's transaction.
      if (auto r = store.StoreSearchAttachments(tx, *message); !r)
        return Fail(panicErrorf(r.error(), "Failed to create search_attachment table"));
      if (auto r = store.StoreSearchMentions(tx, *message); !r)
        return Fail(panicErrorf(r.error(), "Failed to create search_mentioned table"));
    }
  }
  if (auto r = tx.Exec("replace into " + schema + ".search_tables_built (applied) values(?)",
                       {kSideTablesCurrent});
      !r) {
    return Fail(panicErrorf(r.error(), "Failed to update search_tables_built"));
  }
  return true;
}

}  // namespace

Result<bool> realUpdateDb(client_backend::ClientBackend& store,
                          const client_backend::ChannelRow& channel) {
  const std::string schema = store.GetMessageSchema(channel);
  auto tx = store.StartWriteTransactionForChannel(schema);
  if (!tx) return Fail(panicErrorf(tx.error(), "Failed to open channel database"));
  auto rebuilt = Rebuild(store, channel, schema, **tx);
  // Committed in any case: there is no rollback, and applied is only set on success.
  if (auto closed = (*tx)->Close(); !closed && rebuilt) return Fail(panicError(closed.error()));
  return rebuilt;
}

}  // namespace quor::search
