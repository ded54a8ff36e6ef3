#pragma once

// The search side tables of a channel database (search_attachment, search_mentioned) are
// kept current by the store whenever it stores a message; a database whose
// search_tables_built row does not say applied 2 (as after the upgrade that created them)
// is refilled once from its stored messages, before the first search statement on it.

#include "quorapp/client_backend/txmanager/tx_handles.h"
#include "quorlib/quorerr/error.h"

#include <memory>

namespace quor::client_backend {
struct ChannelRow;
class ClientBackend;
}  // namespace quor::client_backend

namespace quor::search {

// The applied value of current side tables.
inline constexpr int kSideTablesCurrent = 2;

// Makes the channel's side tables current: reads applied in a read of its own, closes that
// read, and rebuilds (realUpdateDb) unless applied is 2. Log lines "Current version of
// search-tables already installed", or "Updating search-tables" and, once rebuilt,
// "Updating search-tables done". Search errors: "Failed to open channel database", "Failed to read
// search_tables_built" (also when its row is missing), or realUpdateDb's. Call it with no
// transaction of the store open; any task may call it.
Result<void> updateDb(client_backend::ClientBackend& store,
                      const client_backend::ChannelRow& channel);

// updateDb, and then a read of the channel for the caller's statement: when the side tables
// are current (the usual case) the check's own read is handed back instead of being closed,
// so that a statement costs one read, not two. Otherwise that read is closed before the
// rebuild, and a new one opened after it (its failure is the search error with the
// store's text). Errors as updateDb's. The caller closes the read.
Result<std::unique_ptr<client_backend::ReadTx>> readWithCurrentSideTables(
    client_backend::ClientBackend& store, const client_backend::ChannelRow& channel);

// Rebuilds both side tables of the channel in one write (with the channel's database
// attached): reads applied again inside the write and stops when it is already 2 (another
// task rebuilt them meanwhile; logged as "Current version of search-tables already
// installed"); else empties both tables, refills
// them from every stored message with data (the store's own writers, which only log their
// failures) and sets applied to 2. The write commits whatever was done, also on a failure,
// but applied keeps its old value then, so that the next statement rebuilds again. Returns
// whether it rebuilt. Search errors: "Failed to open channel database", "Failed to read
// search_tables_built", "Failed to delete from search_attachment table", "Failed to delete
// from search_mentioned table", "Failed to create search_attachment table" (reading the
// messages), "Failed to update search_tables_built". Call it with no transaction of the
// store open.
Result<bool> realUpdateDb(client_backend::ClientBackend& store,
                          const client_backend::ChannelRow& channel);

}  // namespace quor::search
