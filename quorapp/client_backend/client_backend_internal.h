#pragma once

// The inside of the store, for the store's own folders only: the sources of
// quorapp/client_backend/ and its subfolders (ingest/, attachments/, bootstrap/, the area
// classes), their tests, the store's test fixtures (testing/store/) and its benchmarks.
// The layers above use client_backend.h alone.
//
// BackendInternals is a view of one ClientBackend that reaches its caches, its row writer
// and readers, the steps of its ingestion and its transaction manager. It holds only the
// store and may be made wherever it is needed; the store must outlive it. The store's
// rules on tasks and transactions (client_backend.h) hold here too.

#include "quorapp/client_backend/caches.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/row_args.h"
#include "quorapp/client_backend/rows/rows.h"
#include "quorapp/client_backend/txmanager/transaction_manager.h"
#include "quorlib/lru/lru.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace quor::client_backend {

// The row cache key of a row of `row`'s type with id `hash`: the hash bytes taken as text,
// followed for the rows of a channel database (messages, deletions) by "@" and the row's
// Channel, so that a row cached for one channel is never answered for another.
std::string rowCacheKey(const Row& row, BytesView hash);

// An at-time key, built in place: a key of ids up to kInline bytes in all (two 32-byte ids
// and their kind take some 80) needs no allocation. It is used as its view.
class AtTimeKeyText {
 public:
  AtTimeKeyText(std::string_view kind, std::initializer_list<BytesView> ids);
  AtTimeKeyText(const AtTimeKeyText&) = delete;
  AtTimeKeyText& operator=(const AtTimeKeyText&) = delete;
  operator std::string_view() const { return {long_.empty() ? inline_ : long_.data(), size_}; }

 private:
  static constexpr size_t kInline = 200;
  char inline_[kInline];
  size_t size_ = 0;
  std::string long_;  // the key when it is longer than kInline
};

// At-time keys: an account's key rings, an account's member events in a channel and in an
// organisation, a channel's session keys.
AtTimeKeyText keyRingAtTimeKey(BytesView account);
AtTimeKeyText memberAtTimeKey(BytesView account, BytesView channel);
AtTimeKeyText orgMemberAtTimeKey(BytesView account, BytesView org);
AtTimeKeyText sessionKeyAtTimeKey(BytesView channel);

// While it lives, the lookups by hash of the account database's event rows (server,
// account, key ring, organisation and its member events, channel and its member events,
// session key) and of the local account's share of a session key on this thread keep
// their answers for `store`: a row found once is found again without the caches, until
// the row cache changes (BackendInternals::rowCacheChanged). Those rows are never changed
// once stored, and a newer share is a row put into the row cache; a row of the batch's own
// is new, and a lookup that fails is not kept. For the storing of one batch, on its task.
// Nested scopes of the same thread: the outermost one serves.
class BatchLookups {
 public:
  explicit BatchLookups(ClientBackend& store);
  ~BatchLookups();
  BatchLookups(const BatchLookups&) = delete;
  BatchLookups& operator=(const BatchLookups&) = delete;

  // Whether a scope of `store` lives on this thread.
  static bool Live(const ClientBackend& store);
  // The answer kept for a lookup of `kind` by `hash`, or null (no scope of `store` on this
  // thread, none kept, or the row cache changed since).
  static std::shared_ptr<void> Kept(ClientBackend& store, const std::type_info& kind,
                                    BytesView hash);
  // Keeps `answer` of a lookup of `kind` by `hash` that began when the row cache's count of
  // changes was `before` (BackendInternals::rowCacheChanges); nothing without a scope.
  static void Keep(ClientBackend& store, const std::type_info& kind, BytesView hash,
                   std::shared_ptr<void> answer, uint64_t before);

  // The newest message of a channel and category (LastMessageRow) is kept as well, with its
  // newest-child key, while neither the row cache nor the newest-child cache changes but
  // by the batch's own messages: storing one goes through EnterNewestMessage, which enters
  // it into the newest-child cache and, where it became the entry of a kept key, into the
  // kept answer in the same step. Anything else (a lookup that filled the newest-child
  // cache, a removed or dropped entry, rows dropped from the row cache as by an undone
  // write) ends the kept answers.
  //
  // The kept newest message of `channel` and `category`, or null.
  static std::shared_ptr<MessageRow> KeptNewestMessage(ClientBackend& store, BytesView channel,
                                                       uint16_t category);
  // Keeps `newest`, the answer of a newest-message lookup begun at the row cache's and the
  // newest-child cache's counts of changes `rowsBefore` and `childrenBefore`; `key` is its
  // newest-child key. Nothing without a scope.
  static void KeepNewestMessage(ClientBackend& store, BytesView channel, uint16_t category,
                                std::string key, std::shared_ptr<MessageRow> newest,
                                uint64_t rowsBefore, uint64_t childrenBefore);
  // Enters the stored `message` into the newest-child cache `children` (its mu() held), by
  // the kept key where there is one, and keeps it as the answer when it became the entry.
  static NewestChildCache::SetOutcome EnterNewestMessage(
      ClientBackend& store, NewestChildCache& children,
      const std::shared_ptr<MessageRow>& message);

  // At-time lists are kept by kind and ids while the at-time cache's count of changes
  // (BackendInternals::atTimeChanges) stands still: a row the batch stores that changes a
  // list removes the list from that cache, and ends the kept ones.
  static AtTimeList KeptAtTimeList(ClientBackend& store, AtTimeKind kind, BytesView a,
                                   BytesView b);
  // Keeps `list`, read when the count was `before`.
  static void KeepAtTimeList(ClientBackend& store, AtTimeKind kind, BytesView a, BytesView b,
                             AtTimeList list, uint64_t before);

 private:
  bool outermost_ = false;
};

class BackendInternals {
 public:
  explicit BackendInternals(ClientBackend& store) : store_(store) {}

  // ---- State (client_backend.cpp) ----

  // The store's transaction manager.
  TransactionManager& manager();
  // The central connection, for tests that reach SQLite under the store (an authorizer
  // that refuses a statement, say). Its statements belong to the transaction handles.
  dbutil::Conn& centralConnection();
  // The account storage name (empty for the in-memory store) and the secret storage.
  const std::string& accountStorageName() const;
  storage::AccountSecretStorage& accountSecretStorage();
  // The retention manager (made at open).
  RetentionManager& retention();

  // ---- The first key ring (client_backend.cpp) ----

  // RegisterInitialKeyRing with the row already mapped (its steps after the mapping).
  Result<void> registerInitialKeyRingRow(std::shared_ptr<Row> row);
  // The registered key ring, or null.
  std::shared_ptr<AccountKeyRingRow> initialKeyRingRow() const;

  // ---- Caches (caches.cpp, at_time.cpp) ----

  // The row cache: rows by rowCacheKey. Locks itself. Whoever puts a row into it or drops
  // rows from it calls rowCacheChanged after.
  lru::LRU<std::shared_ptr<Row>>& rowCache();
  // Counts a change of the row cache: `row` put (a channel database's row counts nothing)
  // or dropped; without a row, rows dropped.
  void rowCacheChanged(const Row* row = nullptr);
  // Puts `row` into the row cache under `key` and counts it (rowCacheChanged); while this
  // task holds its cached rows back, keeps it for publishCachedRows instead.
  void cacheRow(std::string key, std::shared_ptr<Row> row);
  // From holdCachedRows on, the rows this task puts into the row cache (cacheRow) and the
  // newest children it enters are held back: the other tasks' lookups do not meet them,
  // this task's newest-child lookups do. publishCachedRows puts them into the caches;
  // dropCachedRows forgets them (rows whose insert is undone). Either ends the hold. For
  // rows that other tasks must not meet before they are known to stay (the messages a
  // batch stores ahead of their signature checks); one task holds at a time. Meanwhile
  // storeRow refuses this task's rows of the account database (ErrAccountRowAhead), whose
  // reads the batch does not hold back.
  void holdCachedRows();
  void publishCachedRows();
  void dropCachedRows();
  // The count of those changes so far.
  uint64_t rowCacheChanges() const;
  // The count of lists put into the at-time cache and of removals from it so far.
  uint64_t atTimeChanges() const;
  // The at-time cache: newest-first lists by at-time key. Locks itself. For reading: the
  // store alone puts and removes lists (each removal counted, see atTimeListFor).
  lru::LRU<AtTimeList>& atTimeCache();
  // The newest-child cache; use only with its mu() held.
  NewestChildCache& newestChildren();
  // The hash of the row in force at `t` under at-time key `key`: the rows of `factory`'s
  // table selected by `where` (which orders by creation_time desc) with `args`, cached as a
  // newest-first list under `key`. Fails with "No such event: %x %v" (the asked row's
  // hash, t) when none is at or before t, "error: no GetCreationTime in %T" for a row type
  // without Creation_time, or the enumeration's error.
  Result<Bytes> cachedHashAtTime(const Row& asked, const RowFactory& factory,
                                 std::string_view key, std::string_view where, uint64_t t,
                                 const ArgList& args);
  // The at-time list under `key`, from the cache or read as cachedHashAtTime reads it (and
  // then cached, unless a list was forgotten since the miss: a row stored or undone
  // meanwhile may have made it stale). Errors as there.
  Result<AtTimeList> atTimeListFor(const RowFactory& factory, std::string_view key,
                                   std::string_view where, const ArgList& args);
  // Drops the at-time entry that a newly stored row makes stale: an AccountKeyRingRow its
  // account's, a ChannelMemberEventRow its account's in its channel, an OrgMemberEventRow
  // its account's in its organisation, a ChannelSessionKeyRow its channel's.
  void updateAtTimeCache(const Row& stored);

  // ---- Row storing and generic row reads (row_store.cpp, row_readers.cpp) ----

  // The one way a row is inserted, in the caller's write. Stored: true. A row whose id the
  // table holds already is not stored and no error (nothing cached, nothing batched). On
  // insert: StoreMore for a message row (search side tables), the row cache, the at-time
  // cache, the newest-child cache for a CachedChild, and the row batch of the commit. A
  // device row of a device other than the one the local device table holds is not stored
  // (that table holds this device only). Otherwise the insert's error.
  Result<bool> storeRow(WriteTx& tx, std::shared_ptr<Row> row);
  // Forgets what the caches hold of `rows` (rows whose insert was undone).
  void forgetCachedRows(const std::vector<std::shared_ptr<Row>>& rows);
  // True when `row`'s table holds a row with its id; a failing query is the error.
  Result<bool> rowIsDuplicate(dbutil::Queryer& q, Row& row);
  // One row by id: from the row cache when it holds a row of `row`'s type under `hash`,
  // else read into `row` (whose store is set) and cached. Not found: "Event not found: %s
  // %X" wrapping ErrNoRows; "Query failed: %s", "Scan failed: %s", or the read start's
  // error unchanged.
  Result<std::shared_ptr<Row>> getFromTable(std::shared_ptr<Row> row, BytesView hash);
  // The newest child of the parent `child` names (its lookup fields set). No child: the
  // no-rows error unchanged. "Scan failed: %s", "getFromTable failed: %s".
  Result<std::shared_ptr<Row>> getLastChildFromTable(std::shared_ptr<CachedChild> child);
  // "<channel schema name>.<table>".
  std::string channelTableName(BytesView channel, std::string_view table) const;

  // ---- Local account (local_account.cpp) ----

  // The local account's id, remembered after the first successful read.
  Result<Bytes> getLocalAccountId();

  // ---- Message retention (retention_hooks.cpp) ----

  // Records a retention policy of (channel, category) in the caller's write, so that the
  // next pass applies it even on a day already done. (A retention-policy event that is
  // stored records its policy together with its row: RetentionManager::
  // SetRetentionPolicyWithRow.)
  Result<void> SetRetentionPolicy(WriteTx& tx, BytesView channel, uint16_t category,
                                  int32_t maxDays, int32_t maxMessages);

  // ---- Ingestion (ingest/) ----

  // Deletes every message of each channel, in order, in the caller's write (whose setup
  // attached their databases); the first failure stops. The purged messages are dropped
  // from the row cache and the newest regular message of a purged channel from the
  // newest-child cache. Reads of other tasks beside the write are not held back: the
  // write's close has the caches forget the purged rows once more, after those reads
  // (TxManagerOptions::onChangedRows).
  Result<void> purgeMessages(WriteTx& tx, const std::vector<Bytes>& channels);
  Result<void> purgeMessagesOneChannel(WriteTx& tx, BytesView channel);
  // Maps one verified event to its row: the row (or null), whether to store it, error.
  // `tx` may be null (the initial key ring is mapped without a write). `cskParent` maps
  // session key hashes to channel ids within one batch; the mapping of a session key adds
  // its own entry.
  Result<std::pair<std::shared_ptr<Row>, bool>> eventToRow(WriteTx* tx, const events::Event& event,
                                                           SessionKeyChannels& cskParent);
  // The key material of an own key ring's bundle: opened with the level-2 secret and split
  // into exactly [PublicKey, EncryptedSecretKey, SigPublicKey, EncryptedSigSecretKey] (the
  // secret keys still encrypted). The secret's, opening's or split's error unchanged;
  // "Wrong amount of keys: %d".
  Result<std::vector<Bytes>> decryptKeyRingKeys(BytesView blob);
  // The plaintext (unpadded) of a regular or channel-name message under the session key
  // `session_key`, opened with the local account's share, and the author's account row.
  // Lookup, share and opening errors unchanged.
  Result<std::pair<Bytes, std::shared_ptr<AccountRow>>> decryptMessageContent(
      BytesView author_keyring, BytesView session_key, BytesView ciphertext);
  // The plaintext of an inbound integration message: a sealed box to the session key's
  // integration key pair. "keypair.Import failed: %s", "keypair.DecryptWithSecretKey
  // failed: %s", or the lookup and share errors unchanged.
  Result<Bytes> decryptInboundIntegrationMessageContent(BytesView session_key,
                                                        BytesView ciphertext);

 private:
  ClientBackend& store_;
};

// storeRow's answer to a row of the account database (a message's attachment row) that the
// storing task would store while it holds its cached rows back: the messages stored ahead
// of their signature checks write only their channels' databases, so that the other tasks'
// reads of the account database need not wait for the verdicts. The message that needs
// such a row waits for the verdicts instead. Compared by identity (Error::Is).
extern const Error ErrAccountRowAhead;

// The schema a table name lies in: the text before the first ".", or empty.
inline std::string SchemaOf(const std::string& table) {
  auto dot = table.find('.');
  return dot == std::string::npos ? std::string() : table.substr(0, dot);
}

}  // namespace quor::client_backend
