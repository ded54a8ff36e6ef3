// Opening and closing a store, its transactions and the registration of the first key ring.

#include "quorapp/client_backend/client_backend.h"

#include "quorapp/client_backend/client_backend_internal.h"
#include "quorapp/client_backend/retention/retention.h"
#include "quorapp/client_backend/type_name.h"
#include "quorapp/dbutil/dbutil.h"
#include "quorlib/quorlog/log.h"

namespace quor::client_backend {

const Bytes IntegrationDummyValue(32, '\0');

ClientBackend::ClientBackend(std::string storage_name,
                             std::shared_ptr<storage::AccountSecretStorage> secrets,
                             std::unique_ptr<dbutil::Conn> central)
    : accountStorageName_(std::move(storage_name)),
      accountSecretStorage_(std::move(secrets)),
      central_(std::move(central)) {}

ClientBackend::~ClientBackend() {
  if (manager_) manager_->Quit();
  manager_.reset();
}

Result<std::shared_ptr<ClientBackend>> ClientBackend::New(
    std::string_view storage_name, std::shared_ptr<storage::AccountSecretStorage> secrets) {
  QUOR_TRY_ASSIGN(auto conn, dbutil::OpenDatabaseConnection(
                                 dbutil::AccountDatabaseFileName(storage_name),
                                 dbutil::PerLocAcctUpgrades(), "", dbutil::kAccountSchemaFile));
  return newBackend(std::string(storage_name), std::move(secrets), std::move(conn));
}

Result<std::shared_ptr<ClientBackend>> ClientBackend::NewInMemoryBackend(
    std::shared_ptr<storage::AccountSecretStorage> secrets) {
  // An in-memory database exists only on the connection its schema was installed on, so
  // the store keeps using that connection.
  QUOR_TRY_ASSIGN(auto conn, dbutil::OpenInMemoryDatabaseConnection(
                                 dbutil::PerLocAcctUpgrades(), "", dbutil::kAccountSchemaFile));
  return newBackend("", std::move(secrets), std::move(conn));
}

Result<std::shared_ptr<ClientBackend>> ClientBackend::newBackend(
    std::string storage_name, std::shared_ptr<storage::AccountSecretStorage> secrets,
    std::unique_ptr<dbutil::Conn> central) {
  // The connection is ours alone from here on and stays in autocommit mode between writes.
  if (!central->Autocommit()) {
    if (auto r = central->ExecScript("COMMIT"); !r) return Fail(r.error());
  }
  std::shared_ptr<ClientBackend> b(
      new ClientBackend(std::move(storage_name), std::move(secrets), std::move(central)));
  TxManagerOptions options;
  options.store = b.get();
  ClientBackend* raw = b.get();
  options.onDiscardedRows = [raw](std::vector<std::shared_ptr<Row>> rows) {
    raw->forgetRows(rows);
  };
  options.onDiscardedWrite = [raw] { raw->forgetDiscardedWrite(); };
  options.watchedTables = cachedTables();
  options.notedRowsBound = kRowCacheSize;
  options.onChangedRows = [raw](ChangedRows changed) { raw->forgetChangedRows(changed); };
  b->manager_ = TransactionManager::newTransactionManager(*b->central_, std::move(options));

  if (auto r = b->fillCaches(); !r) {
    quorlog::Logf("fillCaches failed: %s", r.error().c_str());
    return Fail(r.error().Wrap("fillCaches"));
  }
  if (auto r = b->loadChannelRetention(); !r) return Fail(r.error().Wrap("loadChannelRetention"));
  return b;
}

Result<void> ClientBackend::Close() {
  if (closed_) return Ok();
  closed_ = true;
  manager_->Quit();
  manager_.reset();
  central_.reset();  // closing a connection of this layer cannot fail
  return Ok();
}

Result<std::unique_ptr<WriteTx>> ClientBackend::StartWriteTransaction() {
  return manager_->StartWriteTransaction();
}
Result<std::unique_ptr<WriteTx>> ClientBackend::StartWriteTransactionForChannel(
    const std::string& schema) {
  return manager_->StartWriteTransactionForChannel(schema);
}
Result<std::unique_ptr<WriteTx>> ClientBackend::StartWriteTransactionWithSetup(WriteSetup setup) {
  return manager_->StartWriteTransactionWithSetup(std::move(setup));
}
Result<std::unique_ptr<ReadTx>> ClientBackend::StartReadTransaction() {
  return manager_->StartReadTransaction();
}
Result<std::unique_ptr<ReadTx>> ClientBackend::StartReadTransactionForChannel(
    const std::string& schema) {
  return manager_->StartReadTransactionForChannel(schema);
}
Result<std::unique_ptr<BlockingTx>> ClientBackend::StartBlockingTransaction() {
  return manager_->StartBlockingTransaction();
}

Result<std::unique_ptr<dbutil::QueryCloser>> ClientBackend::StartQueryCloser() {
  return manager_->StartQueryCloser();
}

void ClientBackend::RegisterNotificationChannel(std::shared_ptr<NotificationQueue> queue) {
  manager_->notifications().RegisterNotificationChannel(std::move(queue));
}

void ClientBackend::Notify(const Notification& value) { manager_->notifications().Notify(value); }

void ClientBackend::forgetRows(const std::vector<std::shared_ptr<Row>>& rows) {
  forgetCachedRows(rows);
  forgetLocalAccountId();
  // The write may have changed retention settings (a policy, a pass's day) that were not
  // stored. This runs on the manager's task, between writes and with no read open: the
  // central connection is free for the read.
  reloadRetention("a write that failed or discarded rows");
}

void ClientBackend::forgetDiscardedWrite() {
  {
    std::lock_guard lock(newestChild_.mu());
    newestChild_.Purge();
  }
  rowCache_.Purge();
  BackendInternals(*this).rowCacheChanged();
  forgetAtTimeLists();
  forgetLocalAccountId();
  // On the writing task, inside its (now empty) write: the read sees the database as it
  // was before the write.
  reloadRetention("a discarded write");
}

void ClientBackend::forgetLocalAccountId() {
  std::lock_guard lock(localAccountMu_);
  localAccountId_.reset();
  ++localAccountForgets_;
}

void ClientBackend::reloadRetention(const char* after) {
  if (!retention_) return;
  if (auto reloaded = retention_->reloadChannelRetention(*central_); !reloaded) {
    quorlog::Logf("error: reloading the retention settings after %s failed: %s", after,
                  reloaded.error().c_str());
  }
}

void ClientBackend::cacheRow(std::string key, std::shared_ptr<Row> row) {
  const Row* put = row.get();
  if (rowHolder_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    heldRows_.emplace_back(std::move(key), std::move(row));
  } else {
    rowCache_.Put(std::move(key), std::move(row));
  }
  // Counted at once all the same: this task's kept lookups (BatchLookups) see the change.
  BackendInternals(*this).rowCacheChanged(put);
}

void ClientBackend::holdCachedRows() {
  heldRows_.clear();
  rowHolder_.store(std::this_thread::get_id());
  std::lock_guard lock(newestChild_.mu());
  newestChild_.Hold();
}

void ClientBackend::publishCachedRows() {
  rowHolder_.store(std::thread::id());
  for (auto& [key, row] : heldRows_) rowCache_.Put(std::move(key), std::move(row));
  heldRows_.clear();
  BackendInternals(*this).rowCacheChanged();
  std::lock_guard lock(newestChild_.mu());
  newestChild_.Publish();
}

void ClientBackend::dropCachedRows() {
  rowHolder_.store(std::thread::id());
  heldRows_.clear();
  BackendInternals(*this).rowCacheChanged();
  std::lock_guard lock(newestChild_.mu());
  newestChild_.Drop();
}

void ClientBackend::forgetCachedRows(const std::vector<std::shared_ptr<Row>>& rows) {
  for (const auto& row : rows) {
    if (auto* child = dynamic_cast<CachedChild*>(row.get())) {
      std::lock_guard lock(newestChild_.mu());
      newestChild_.unset(child->childLookupData());
    }
    rowCache_.Delete(rowCacheKey(*row, row->GetHash()));
    BackendInternals(*this).rowCacheChanged();
    updateAtTimeCache(*row);
  }
}

namespace {

// A channel's message table (read through the view of MessageRow::kTable), and the column
// of a message's category there.
constexpr std::string_view kMessageTable = "message";
constexpr int kMessageCategoryColumn = 5;
// The full-text rows of a channel's messages: the content table of its full-text index,
// whose rows carry the message id in their first column after the rowid.
constexpr std::string_view kMessageTextTable = "fts_message_content";

// The tables of the row types kept in the newest-child cache, besides messages.
bool IsChildTable(std::string_view table) {
  for (std::string_view child :
       {AccountKeyRingRow::kTable, ChannelHWMRow::kTable, ChannelMemberEventRow::kTable,
        ChannelRetentionPolicyRow::kTable, ChannelSessionKeyRow::kTable,
        ChannelSessionKeyShareRow::kTable, OrgMemberEventRow::kTable}) {
    if (table == child) return true;
  }
  return false;
}

}  // namespace

WatchedTables ClientBackend::cachedTables() {
  // Every table a row type reads, with the row's id in its first column. A message is read
  // through a view of three tables: its row, its full-text row (the text) and its deletion.
  WatchedTables tables;
  for (std::string_view table :
       {ServerRow::kTable, AccountRow::kTable, AccountKeyRingRow::kTable, LocalAccountRow::kTable,
        LocalDeviceRow::kTable, ProfileRow::kTable, PeerKeyRingVerificationRow::kTable,
        IntegrationProfileRow::kTable, AttachmentRow::kTable, AttachmentUploadRow::kTable,
        AttachmentDownloadRow::kTable, ChannelRow::kTable, ChannelHWMRow::kTable,
        ChannelMemberEventRow::kTable, ChannelNameRow::kTable, ChannelRetentionPolicyRow::kTable,
        ChannelSessionKeyRow::kTable, ChannelSessionKeyShareRow::kTable, OrgRow::kTable,
        OrgJoinRequestRow::kTable, OrgMemberEventRow::kTable, MessageDeletionRow::kTable}) {
    tables.emplace(table, WatchedColumns{});
  }
  tables.emplace(kMessageTable, WatchedColumns{0, kMessageCategoryColumn});
  tables.emplace(kMessageTextTable, WatchedColumns{1});
  return tables;
}

void ClientBackend::forgetChannelRows(BytesView channel) {
  // A channel database's rows are cached under their id and channel (rowCacheKey).
  std::string suffix = "@";
  suffix += channel;
  rowCache_.DeleteIf(
      [&](std::string_view key) { return key.size() > suffix.size() && key.ends_with(suffix); });
  BackendInternals(*this).rowCacheChanged();
}

void ClientBackend::forgetChangedRows(const ChangedRows& changed) {
  bool atTimeLists = false;
  bool localAccount = false;
  bool children = false;
  bool wholeRowCache = false;
  // Each schema's channel (none for the account database); a schema of no channel database
  // of this store has no rows in the caches.
  std::vector<std::optional<Bytes>> channels;
  std::vector<bool> cached;
  std::vector<Bytes> overflowedChannels;
  // The message tables and channels of overflowed channels that lost messages.
  std::vector<std::pair<std::string, Bytes>> removedMessagesOf;
  for (const ChangedSchema& schema : changed.schemas) {
    const bool account = schema.name == "main";
    channels.push_back(account ? std::nullopt
                               : dbutil::ChannelOfSchemaName(accountStorageName_, schema.name));
    cached.push_back(account || channels.back().has_value());
    if (!cached.back()) continue;
    for (std::string_view table : schema.changed) {
      if (table == AccountKeyRingRow::kTable || table == ChannelMemberEventRow::kTable ||
          table == OrgMemberEventRow::kTable || table == ChannelSessionKeyRow::kTable) {
        atTimeLists = true;
      }
      if (table == LocalAccountRow::kTable) localAccount = true;
    }
    // A removed row may be the newest child of its parent. A message's entries are those of
    // its category and of any category. No statement of the store removes a row of another
    // table of newest children: should one, the whole cache refills.
    bool messagesRemoved = false;
    for (std::string_view table : schema.removed) {
      if (table == kMessageTable) {
        messagesRemoved = true;
      } else if (IsChildTable(table)) {
        children = true;
      }
    }
    if (!schema.overflowed) continue;
    // Its rows were not told one by one: all the caches hold of it goes.
    if (account) {
      wholeRowCache = true;
    } else {
      overflowedChannels.push_back(*channels.back());
      if (messagesRemoved) {
        removedMessagesOf.emplace_back(schema.name + "." + std::string(kMessageTable),
                                       *channels.back());
      }
    }
  }

  std::string key;
  std::vector<ChildRowLookupData> newestMessages;
  for (const ChangedRow& row : changed.rows) {
    if (!cached[row.schema]) continue;
    const std::optional<Bytes>& channel = channels[row.schema];
    key = row.id;
    if (channel) {
      key += '@';
      key += *channel;
    }
    rowCache_.Delete(key);
    if (row.removed && row.table == kMessageTable && channel) {
      ChildRowLookupData lookup;
      lookup.Table = changed.schemas[row.schema].name + "." + std::string(kMessageTable);
      lookup.ParentHash = *channel;
      lookup.Category = static_cast<uint16_t>(row.category);
      newestMessages.push_back(lookup);
      lookup.Category = 0;
      newestMessages.push_back(std::move(lookup));
    }
  }
  if (wholeRowCache) {
    rowCache_.Purge();
  } else {
    for (const Bytes& channel : overflowedChannels) forgetChannelRows(channel);
  }
  BackendInternals(*this).rowCacheChanged();
  if (children || !newestMessages.empty() || !removedMessagesOf.empty()) {
    std::lock_guard lock(newestChild_.mu());
    if (children) {
      newestChild_.Purge();
    } else {
      for (const ChildRowLookupData& lookup : newestMessages) newestChild_.unset(lookup);
      for (const auto& [table, channel] : removedMessagesOf) {
        newestChild_.unsetAllCategories(table, channel);
      }
    }
  }
  if (atTimeLists) forgetAtTimeLists();
  if (localAccount) forgetLocalAccountId();
}

Result<void> ClientBackend::registerInitialKeyRingRow(std::shared_ptr<Row> row) {
  QUOR_TRY_ASSIGN(auto tx, StartReadTransaction());
  int64_t count = 0;
  auto scanned =
      tx->QueryRow("select count(*) from (select 1 from account_keyring limit 1)").Scan({&count});
  (void)tx->Close();
  if (!scanned) return Fail(scanned.error());
  if (count != 0) return Fail("There's already a KeyRing in the database");
  auto keyring = std::dynamic_pointer_cast<AccountKeyRingRow>(row);
  if (!keyring) {
    return Failf("Not a AccountKeyRingRow: %s", row ? TypeNameOf(*row).c_str() : "nullptr");
  }
  initialKeyRingRow_ = std::move(keyring);
  return Ok();
}

}  // namespace quor::client_backend
