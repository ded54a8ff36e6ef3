#pragma once

// ClientBackend: one open local store of one local account.
//
// It owns the account database (one pinned connection, in autocommit mode between writes),
// the store's transaction manager (one task that hands out every transaction, with the
// channel databases attached on demand), the account's secret storage, and three caches
// that spare the event rules most database reads: the row cache (rows by hash), the
// at-time cache (creation-time lists per account or member) and the newest-child cache. It
// implements events::Backend, through which events are signed and verified, and RowStore,
// through which its rows reach it.
//
// The application object of the account makes it when the account is opened and shares it
// with every component of the account; it lives until the end of the process (only the
// temporary in-memory store of a directory-account set-up is closed). Every operation may
// be called from any task, except where a comment says otherwise. Operations that take a
// WriteTx run inside the caller's open write, on the caller's task. Readers that open
// their own read transaction must not be called by a task that holds another read of this
// store (the deadlock finder ends the process); they may be called by the task that holds
// the store's write and then see what that write stored so far.
//
// Not-found: a single-row read or lookup that finds nothing returns quorerr::ErrNoRows, or
// an error wrapping it (test with quorerr::IsNotFound).
//
// This header is the store's public face: what the layers above it (the application core,
// the RPC methods and their tests) use. The store's own folders reach its caches, its row
// writer and readers, its ingestion steps and its transaction manager through
// BackendInternals (client_backend_internal.h), which beyond those folders only the store's
// test fixtures and benchmarks include.
// A new area of the store is a class in its own folder that takes the store (as hints/,
// retention/, preferences/ and attachments/ are), not a new section of this class.
//
// The class is declared here in sections; each section's operations are defined in the
// .cpp files named at its head.

#include "quorapp/client_backend/caches.h"
#include "quorapp/client_backend/row_args.h"
#include "quorapp/client_backend/rows/rows.h"
#include "quorapp/client_backend/txmanager/transaction_manager.h"
#include "quorapp/dbutil/sqlite.h"
#include "quorapp/types/secrets.h"
#include "quorlib/authtoken/authtoken.h"
#include "quorlib/events/backend.h"
#include "quorlib/lru/lru.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/quortime/quortime.h"
#include "quorlib/symmetric/symmetric.h"
#include "quorlib/types/integration.h"
#include "quorlib/util/bytes.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quor::events {
class Event;
class EventBucket;
}// namespace quor::events
namespace quor::container {
class Container;
}
namespace quor::quorerr {
struct StoreEventError;
}
namespace quor::storage {
class AccountSecretStorage;
}

namespace quor::client_backend {

class BackendInternals;  // the store's own folders' way in (client_backend_internal.h)
class Rows;              // the lazy enumeration (enumerate.h)
class RetentionManager;  // the channels' retention settings (retention/retention.h)

// Makes a new empty row of one type, with whatever its table name needs already set (a
// message row's Channel). Called once per enumeration step: every row is a new object.
using RowFactory = std::function<std::shared_ptr<Row>()>;
// Makes the arguments of a read that may not be needed: a lookup answered from a cache
// builds none.
using ArgListMaker = std::function<ArgList()>;

// 32 zero bytes: the Author of an inbound integration message.
extern const Bytes IntegrationDummyValue;

// The local device's authentication identity.
struct LocalDeviceAuth {
  Bytes DeviceHashID;
  Bytes ServerHint;
  Bytes AuthPubKey;
};

// The last sync delta received from the server and when it was stored.
struct SyncDelta {
  Bytes Delta;
  quortime::Time Time = quortime::ZeroTime();
};

// The channel of each session key met while mapping events (session key hash -> channel
// id); looked up by a view of the hash, without a key of its own.
using SessionKeyChannels = std::map<Bytes, Bytes, std::less<>>;

// Message filters of EnumerateMessages: "type", "limit", "before", "after".
using MessageFilters = std::map<std::string, std::string>;

class ClientBackend final : public events::Backend,
                            public RowStore,
                            public dbutil::QueryCloserStarter {
 public:
  // =====================================================================================
  // Opening, closing, transactions
  // (client_backend.cpp, register_key_ring.cpp; channelSchemaName in row_store.cpp)
  // =====================================================================================

  // Opens "account_<storage_name>.sqlite" in QuorLocalDatabaseDir with the account schema
  // and upgrades, pins its connection, starts the transaction manager, fills the caches
  // (every org and channel row; the newest session key and member event of each channel)
  // and loads the retention settings. `secrets` is where the account's level-2 secret is
  // kept (shared with the caller). Opening errors are returned unchanged; cache filling
  // fails with "fillCaches failed: %s", retention loading with "loadChannelRetention
  // failed: %s". No store results from a failure, and what was opened is closed again.
  static Result<std::shared_ptr<ClientBackend>> New(
      std::string_view storage_name, std::shared_ptr<storage::AccountSecretStorage> secrets);
  // The same over a private in-memory database, with the empty storage name. Channel
  // databases are files named after the storage name, so an in-memory store is meant for
  // account-level work (the directory-account set-up).
  static Result<std::shared_ptr<ClientBackend>> NewInMemoryBackend(
      std::shared_ptr<storage::AccountSecretStorage> secrets);

  // Quits the manager (if Close did not) and closes the database. Every transaction handle
  // must be closed before.
  ~ClientBackend() override;
  ClientBackend(const ClientBackend&) = delete;
  ClientBackend& operator=(const ClientBackend&) = delete;

  // Quits the transaction manager and closes the database; the store is not used again.
  Result<void> Close();

  // The store's transactions (transaction_manager.h has the rules).
  Result<std::unique_ptr<WriteTx>> StartWriteTransaction();
  Result<std::unique_ptr<WriteTx>> StartWriteTransactionForChannel(const std::string& schema);
  Result<std::unique_ptr<WriteTx>> StartWriteTransactionWithSetup(WriteSetup setup);
  Result<std::unique_ptr<ReadTx>> StartReadTransaction();
  Result<std::unique_ptr<ReadTx>> StartReadTransactionForChannel(const std::string& schema);
  Result<std::unique_ptr<BlockingTx>> StartBlockingTransaction();
  // QueryCloserStarter: a read transaction of the account database as a QueryCloser.
  Result<std::unique_ptr<dbutil::QueryCloser>> StartQueryCloser() override;
  // "channel_<storage name>_<lower-case hex channel id>": the schema of a channel's
  // database, as StartReadTransactionForChannel and StartWriteTransactionForChannel take it.
  std::string channelSchemaName(BytesView channel) const;

  // Adds a queue that receives the row batch of every later commit (and Notify values).
  void RegisterNotificationChannel(std::shared_ptr<NotificationQueue> queue);
  // Sends a notice to every registered queue.
  void Notify(const Notification& value);

  // RowStore: the account storage name (empty for the in-memory store).
  std::string_view StorageName() const override { return accountStorageName_; }
  // RowStore: this store as the event rules see it.
  events::Backend& AsBackend() override { return *this; }

  // Backend: a device's store is no server.
  bool IsServer() const override { return false; }

  // Registers the first key ring of a new account, so that the events that create the
  // account can be signed before any key ring is stored: maps the event to its row and
  // keeps it. Fails with "There's already a KeyRing in the database" when one is stored,
  // "Not a AccountKeyRingRow: %T" for an event of another kind, or the mapping's error.
  // Called once, by the task that creates the account, before it signs events.
  Result<void> RegisterInitialKeyRing(const events::Event& event);

  // =====================================================================================
  // Lookups by hash                                       (lookups.cpp, view_lookups.cpp)
  // =====================================================================================
  // Each fails with "getFromTable failed: %s" around the reader's error; rows from the row
  // cache are the very objects earlier callers received.

  Result<std::shared_ptr<AccountRow>> FindAccountRowByHash(BytesView hash);
  Result<std::shared_ptr<AccountKeyRingRow>> FindAccountKeyRingRowByHash(BytesView hash);
  Result<std::shared_ptr<ServerRow>> FindServerRowByHash(BytesView hash);
  Result<std::shared_ptr<OrgRow>> FindOrgRowByHash(BytesView hash);
  Result<std::shared_ptr<OrgMemberEventRow>> FindOrgMemberEventRowByHash(BytesView hash);
  Result<std::shared_ptr<ChannelRow>> FindChannelRowByHash(BytesView hash);
  Result<std::shared_ptr<ChannelMemberEventRow>> FindChannelMemberEventRowByHash(BytesView hash);
  Result<std::shared_ptr<ChannelSessionKeyRow>> FindChannelSessionKeyRowByHash(BytesView hash);
  Result<std::shared_ptr<ChannelRetentionPolicyRow>> FindChannelRetentionPolicyRowByHash(
      BytesView hash);
  // The message `hash` in the database of `channel`.
  Result<std::shared_ptr<MessageRow>> FindMessageRowByHash(BytesView hash, BytesView channel);
  Result<std::shared_ptr<AttachmentRow>> FindAttachmentRowByHash(BytesView attachment_id);
  Result<std::shared_ptr<ProfileRow>> FindProfileRowByHash(BytesView hash);

  // Backend: the same rows as record views (the row types implement the views).
  events::ViewResult<events::Account> FindAccountByHash(BytesView hash) override;
  events::ViewResult<events::AccountKeyRing> FindAccountKeyRingByHash(BytesView hash) override;
  events::ViewResult<events::Channel> FindChannelByHash(BytesView hash) override;
  events::ViewResult<events::ChannelMemberEvent> FindChannelMemberEventByHash(
      BytesView hash) override;
  events::ViewResult<events::ChannelSessionKey> FindChannelSessionKeyByHash(
      BytesView hash) override;
  events::ViewResult<events::Message> FindMessageByHash(BytesView hash,
                                                        BytesView channel_hash) override;
  events::ViewResult<events::Org> FindOrgByHash(BytesView hash) override;
  events::ViewResult<events::OrgMemberEvent> FindOrgMemberEventByHash(BytesView hash) override;
  events::ViewResult<events::Server> FindServerByHash(BytesView hash) override;
  events::ViewResult<events::ChannelRetentionPolicy> FindChannelRetentionPolicyByHash(
      BytesView hash);

  // The account that owns the key ring; either lookup's error unchanged.
  Result<std::shared_ptr<AccountRow>> FindAccountRowByAccountKeyRingHash(BytesView keyring);
  // The account's key ring with the greatest creation time; "Expecting 1 keyring, got %d".
  Result<std::shared_ptr<AccountKeyRingRow>> FindAccountKeyRingRowByAccountHash(BytesView account);
  // The share of a session key addressed to a key ring; "Expecting 1 session key share,
  // got %d".
  Result<std::shared_ptr<ChannelSessionKeyShareRow>> FindSessionKeyShare(
      BytesView session_key, BytesView recipient_keyring);

  // =====================================================================================
  // Enumeration, messages, paging and search              (enumerate.cpp, messages.cpp)
  // =====================================================================================

  // A lazy enumeration of rows "where" (and "group by `group`" when not empty); no
  // database work until its first step. Close it (or destroy it) before the task opens
  // another read of this store.
  std::unique_ptr<Rows> EnumerateRows(std::string where, std::string group, ArgList args);
  // Every row selected by `where`, each made by `factory` and put into the row cache. An
  // error drops the rows gathered so far.
  Result<std::vector<std::shared_ptr<Row>>> EnumerateRowsSimple(const RowFactory& factory,
                                                                std::string where, ArgList args);
  // The last-stored row of each group of "group by `group`" (which may carry an order).
  Result<std::vector<std::shared_ptr<Row>>> EnumerateRowsGrouped(const RowFactory& factory,
                                                                 std::string group,
                                                                 std::string where, ArgList args);
  // EnumerateRowsSimple over new rows of type T (a type whose table needs no field set).
  template <class T>
  Result<std::vector<std::shared_ptr<T>>> EnumerateRowsAs(std::string where, ArgList args);

  // A channel's messages by filter: none (newest first), "limit", "paging-before-id",
  // "paging-from-id" (anchor under "before") and "paging-after-id" (anchor under "after");
  // the anchor is never part of its page. "Unknown filter %s" for another type.
  Result<std::vector<std::shared_ptr<MessageRow>>> EnumerateMessages(BytesView channel,
                                                                     const MessageFilters& filters);
  // The newest message of a category (0: any) of a channel; the no-rows error when none.
  Result<std::shared_ptr<MessageRow>> LatestMessageInChannelForCategory(BytesView channel,
                                                                        uint16_t category);
  // The messages of a channel whose text matches the full-text query, oldest first. Not
  // put into the row cache.
  Result<std::vector<std::shared_ptr<MessageRow>>> SearchMessages(BytesView channel,
                                                                  std::string_view query);
  // StoreMore of a stored message: its search side tables, filled in the caller's write
  // (which has the message's channel database attached); failures are logged, and returned
  // only when one ended the write's transaction (WriteTx::Ended), which then fails as a
  // whole (MessageRow.StoreSearchAttachments / StoreSearchMentions). The search's rebuild
  // of the side tables calls them too (search_side_tables.cpp).
  Result<void> StoreSearchAttachments(WriteTx& tx, const MessageRow& message);
  Result<void> StoreSearchMentions(WriteTx& tx, const MessageRow& message);
  // The session key row the message hangs under (MessageRow.ParentRow).
  Result<std::shared_ptr<ChannelSessionKeyRow>> MessageParentRow(const MessageRow& message);

  // =====================================================================================
  // Local account, device, sync delta, integrations, directory mark  (local_account.cpp)
  // =====================================================================================

  Result<void> StoreLocalAccount(WriteTx& tx, BytesView id);
  Result<std::shared_ptr<AccountRow>> GetLocalAccountRow();
  Result<Bytes> GetLocalDeviceID();
  Result<LocalDeviceAuth> GetLocalDeviceAuth();
  Result<void> SetSyncDelta(WriteTx& tx, BytesView delta);
  Result<SyncDelta> GetSyncDelta();
  // "error inserting integration profile (id=%x): %s".
  Result<void> StoreIntegrationProfile(WriteTx& tx, const types::IntegrationProfile& profile);
  Result<void> MarkLDAPed(WriteTx& tx, bool linked);
  // Linked; "Error getting ldaped: %s" when the account was never marked.
  Result<bool> GetLDAPed();

  // =====================================================================================
  // Record views, channel state, account secrets, signing
  // (finalize_event.cpp, account_views.cpp, channel_views.cpp, channel_state.cpp,
  // account_secrets.cpp)
  // =====================================================================================

  // Backend: signs a locally built event. The signing key ring is the local account's
  // newest (MyKeyRingRow), or while none is stored the one registered by
  // RegisterInitialKeyRing. Unless the event is an EventPartAccountKeyRing, AuthorHash is
  // set to that key ring's id; then Signature is the key ring's detached signature (under
  // EventSignatureContext) of the canonical array of the signed parts. Fails with
  // "FinalizeEvent failed: %s" when there is no key ring, no signing key (the level-2 secret
  // cannot be read) or no signature; the event must then not be sent.
  Result<void> FinalizeEvent(events::Event& event) override;

  // ---- Account, key ring and organisation rows (account_views.cpp) ----
  // RowStore: the store side of the record views; contracts in rows/row.h and below.

  // The account's profile item `item`: "select id from profile_items where author=? and
  // item=?" in a read of its own, then FindProfileRowByHash. A missing item: ErrNoRows.
  Result<std::shared_ptr<ProfileRow>> Profile(const AccountRow& account,
                                              std::string_view item) override;
  // The account's newest key ring (newest-child reader); ErrNoRows when it has none.
  Result<std::shared_ptr<AccountKeyRingRow>> LatestKeyRingRow(const AccountRow& account) override;
  // The key ring with the greatest creation time not after t (at-time cache); "No such
  // event: %x %v" (the account id, t; wrapping ErrNoRows) when none.
  Result<std::shared_ptr<AccountKeyRingRow>> AccountKeyRingRowAtTime(const AccountRow& account,
                                                                     uint64_t t) override;
  // None when the key ring's Parent is the local account; else "KeyRing %x does not have %x
  // as parent account", or the local account lookup's error.
  Result<void> IsMyKeyRing(const AccountKeyRingRow& key_ring) override;
  // The organisation's newest member event (newest-child reader); ErrNoRows when none.
  Result<std::shared_ptr<OrgMemberEventRow>> LastMemberEventRow(const OrgRow& org) override;
  // The last-stored member event of `account` (an account hash) / of anyone created at or
  // before t; "Wrong number or rows: 0" (wrapping ErrNoRows) when none.
  Result<std::shared_ptr<OrgMemberEventRow>> OrgMemberEventRowAtTime(const OrgRow& org,
                                                                     BytesView account,
                                                                     uint64_t t) override;
  Result<std::shared_ptr<OrgMemberEventRow>> LastOrgMemberEventRowAtTime(const OrgRow& org,
                                                                         uint64_t t) override;

  // The rows a row names, looked up by hash (errors of the lookups unchanged): the parent
  // of each row type; an organisation's or channel's creator key ring; the author's account
  // (Author) and the member's account (Account) of the row types that have those columns;
  // the recipient's account of a share.
  Result<std::shared_ptr<ServerRow>> ParentRow(const AccountRow& account);
  Result<std::shared_ptr<AccountRow>> ParentRow(const AccountKeyRingRow& key_ring);
  Result<std::shared_ptr<ServerRow>> ParentRow(const OrgRow& org);  // the author's server
  Result<std::shared_ptr<OrgRow>> ParentRow(const OrgMemberEventRow& event);
  Result<std::shared_ptr<OrgRow>> ParentRow(const ChannelRow& channel);
  Result<std::shared_ptr<ChannelRow>> ParentRow(const ChannelMemberEventRow& event);
  Result<std::shared_ptr<ChannelRow>> ParentRow(const ChannelSessionKeyRow& key);
  Result<std::shared_ptr<ChannelSessionKeyRow>> ParentRow(const ChannelSessionKeyShareRow& share);
  Result<std::shared_ptr<ChannelRow>> ParentRow(const ChannelRetentionPolicyRow& policy);
  Result<std::shared_ptr<AccountKeyRingRow>> GetAuthorKeyRingRow(const OrgRow& org);
  Result<std::shared_ptr<AccountKeyRingRow>> GetAuthorKeyRingRow(const ChannelRow& channel);
  template <class T>
  Result<std::shared_ptr<AccountRow>> AuthorRow(const T& row) {
    return FindAccountRowByHash(row.Author);
  }
  template <class T>
  Result<std::shared_ptr<AccountRow>> MemberRow(const T& row) {
    return FindAccountRowByHash(row.Account);
  }
  Result<std::shared_ptr<AccountRow>> RecipientRow(const ChannelSessionKeyShareRow& share);

  // ---- Level-2 secret and own key ring (account_secrets.cpp; the other account secret
  // operations are the functions of account_secrets.h) ----

  // The level-2 secret in the secret storage under the account storage name; the storage's
  // result unchanged ("no secret storage" when the store has none). Read on every use,
  // never cached.
  Result<void> StoreLevel2Secret(const symmetric::SymmetricKey& key);
  Result<symmetric::SymmetricKey> GetLevel2Secret();
  // The local account's newest key ring; the local account or key ring lookup's error.
  Result<std::shared_ptr<AccountKeyRingRow>> MyKeyRingRow();
  // Stores `value` encrypted with the level-2 secret under `name` in the caller's write,
  // replacing an earlier value ("replace into encrypted_secrets"). The level-2 secret's
  // error, "Encrypt: %s", or the statement's error.
  Result<void> StoreSecret(WriteTx& tx, std::string_view name, BytesView value);
  // Opens the wrapped level-2 secret of the server's account event with the key derived
  // from (user name, password) and stores it in the secret storage; the write is only the
  // caller's bracket and is not touched. Errors: "NewDerivedKey failed: %s",
  // "symmetric.NewFromCipherText failed: %s" (a wrong password, or a secret that is not
  // exactly 32 bytes; nothing stored), or the storage's error.
  Result<void> FinishAccountBootstrap(WriteTx& tx, std::string_view username,
                                      std::string_view password, BytesView wrapped_level2);

  // ---- Channel-level rows (channel_views.cpp) ----

  // The local account's newest share of the session key. Errors: "GetLocalAccountRow
  // failed: %s", "sessionKeyShare: getLastChildFromTable failed: %s" (none stored),
  // "Recipient %q != localAccount %q".
  Result<std::shared_ptr<ChannelSessionKeyShareRow>> SessionKeyShare(
      const ChannelSessionKeyRow& key);
  // The channel session key boxed in the share for its recipient, opened with the
  // recipient key ring's box key pair and the author key ring's public key, once per share
  // row: the row keeps it (under its own lock, held while opening, so concurrent callers
  // wait and the box is opened once). Errors: "FindAccountKeyRingByHash(0x%x) failed: %s",
  // "keyRingRow.KeyPair() failed: %s", or the opening's error; a failure keeps nothing.
  Result<std::shared_ptr<symmetric::SymmetricKey>> SessionKey(ChannelSessionKeyShareRow& share);

  // ---- Channel state (channel_state.cpp) ----

  // The schema name of the channel's database: "channel_<storage name>_<hex id>".
  std::string GetMessageSchema(const ChannelRow& channel) const;
  // The newest message of `category`: "LatestMessageInChannelForCategory(%x,%d) failed: %s"
  // around the reader's error (ErrNoRows when the category has none).
  Result<std::shared_ptr<MessageRow>> LastMessageRow(const ChannelRow& channel,
                                                     uint16_t category) override;
  // How much of the regular chain the device holds, for a new message of `account`: 2
  // (full) when the channel has no message or its first-stored message has no Prev, else
  // 3 when `account` authored a stored message of the channel, else 1. Only category 1:
  // "Only Category Regular supported".
  Result<events::ChainKnowledge> ChainKnowledge(const ChannelRow& channel, uint16_t category,
                                                const AccountRow& account);
  // The newest session key / member event / read marker of the channel (newest-child
  // reader); ErrNoRows when there is none.
  Result<std::shared_ptr<ChannelSessionKeyRow>> LatestSessionKeyRow(
      const ChannelRow& channel) override;
  Result<std::shared_ptr<ChannelMemberEventRow>> LastMemberEventRow(
      const ChannelRow& channel) override;
  Result<std::shared_ptr<ChannelHWMRow>> HWM(const ChannelRow& channel);
  // Regular messages after the read marker's message (all of them without a marker), capped
  // at 101, which stands for "more than 100". A marker naming a message that is not stored
  // gives 0. Read errors unchanged.
  Result<int> UnreadCount(const ChannelRow& channel);
  // The member event of `account` (an account hash) in force at t (at-time cache); "No
  // such event: %x %v" (the channel id, t; wrapping ErrNoRows) when none.
  Result<std::shared_ptr<ChannelMemberEventRow>> ChannelMemberEventRowAtTime(
      const ChannelRow& channel, BytesView account, uint64_t t) override;
  // The last-stored member event / session key created at or before t; "Wrong number or
  // rows: 0" (wrapping ErrNoRows) when none.
  Result<std::shared_ptr<ChannelMemberEventRow>> LastChannelMemberEventRowAtTime(
      const ChannelRow& channel, uint64_t t) override;
  Result<std::shared_ptr<ChannelSessionKeyRow>> SessionKeyRowAtTime(const ChannelRow& channel,
                                                                    uint64_t t) override;
  // True when a member was removed ("b") from the channel, or from the organisation while
  // still a channel member, after the events the newest session key names. Errors:
  // "LatestSessionKeyRow failed: %s", "StartReadTransaction failed: %s", "Query1 failed:
  // %s", "Scan1 failed: %s", "Query2 failed: %s", "Scan2 failed: %s".
  Result<bool> NeedKeyRotation(const ChannelRow& channel);

  // =====================================================================================
  // Message retention, server hints                  (retention_hooks.cpp, gather_hints.cpp)
  // =====================================================================================

  // Sets the retention manager's current day (ms, the start of a UTC day).
  void SetDayForRetentionPolicy(uint64_t day);
  // The retention pass of one channel for the current retention day: deletes the channel's
  // old regular messages by its newest policy, at most once per retention day (a policy
  // stored since re-arms it). Runs its own write: call without any transaction of this
  // store open. The steps done before a failure stay, each whole (retention.h).
  Result<void> ApplyRetentionPolicy(BytesView channel);

  // Server hints (hints/bucket_hints.h has the table of what each kind needs): the hints of
  // the stored rows the events of an event bucket refer to, added to `hints` in bucket
  // order. The first failure stops and is returned as "GatherHints failed for <kind>:
  // <cause>"; entries added before it stay. Only reads the store.
  Result<void> GatherBucketHints(std::span<const events::Event> bucket,
                                 quorhints::ServerHints& hints);
  // The same for one event; lookup errors unchanged.
  Result<void> GatherHints(const events::Event& event, quorhints::ServerHints& hints);

  // =====================================================================================
  // Ingestion                                               (ingest/store_container.cpp)
  // =====================================================================================

  // Verifies and stores the events of a container received from the server in one write
  // (with the channel databases of its messages and deletions attached), after purging
  // the messages of the channels that its "purge-channels" entry names: every non-message
  // event first, then the message signatures (by chain segment and author), then the
  // messages, each in container order; one row batch leaves after the commit. The purge
  // runs before, in writes of its own of at most 31 channel databases each, and only over
  // channels whose database exists here; other ids are logged and skipped.
  // Events stored already count as stored. The first event that fails stops the batch:
  // what was stored before it is committed, and the result is the error whose text is
  // quorerr::StoreEventError::Error(), that report also written to `failed` when given.
  // Other failures (no event stored): "Can't handle %v attached databases. Max is %v." for
  // more than 31 channels of the batch's own (then nothing is purged either), the write's
  // start, "purgeMessages failed: %s" (the channels purged before the failing one stay
  // purged), and a failing COMMIT ("WriteTx.Close failed: %s"; then nothing of the
  // container's events is stored, the caches forget its rows and `failed` is cleared,
  // whatever the batch reported). Call without any transaction of this store open.
  Result<void> StoreContainer(const container::Container& c,
                              quorerr::StoreEventError* failed = nullptr);
  // StoreContainer of a container holding only `bucket` (events confirmed by the server).
  Result<void> StoreEventBucket(const events::EventBucket& bucket,
                                quorerr::StoreEventError* failed = nullptr);
  // Stores one event in the caller's open write, as StoreContainer does (no channel
  // database attached here, nothing committed).
  Result<void> StoreEvent(WriteTx& tx, const events::Event& event,
                          quorerr::StoreEventError* failed = nullptr);
  // The row that storing the organisation event `event` makes, neither stored nor cached
  // (ingest/mapping.cpp): for the answer of a creation the server accepted while this store
  // refused it. The mapping's error (the author's account unknown here); "Not an
  // organisation event: %s" for an event of another kind.
  Result<std::shared_ptr<OrgRow>> OrgRowOfEvent(const events::Event& event);

 private:
  friend class BackendInternals;

  ClientBackend(std::string storage_name, std::shared_ptr<storage::AccountSecretStorage> secrets,
                std::unique_ptr<dbutil::Conn> central);
  static Result<std::shared_ptr<ClientBackend>> newBackend(
      std::string storage_name, std::shared_ptr<storage::AccountSecretStorage> secrets,
      std::unique_ptr<dbutil::Conn> central);
  Result<void> fillCaches();
  Result<void> fillCachesNormalRows(const RowFactory& factory);
  Result<void> fillCacheChild(const std::function<std::shared_ptr<CachedChild>()>& factory);
  // Loads the channels' retention settings into the retention manager (at open).
  Result<void> loadChannelRetention();
  // Forgets what the caches hold of rows of a write whose COMMIT failed or that its close
  // rolled back (none, for a write without rows), or that a committed write discarded
  // before its commit, and the remembered local account id (the write may have stored it),
  // and reloads the retention settings, which such a write may have changed.
  void forgetRows(const std::vector<std::shared_ptr<Row>>& rows);
  // The caches' part of forgetRows alone: any task.
  void forgetCachedRows(const std::vector<std::shared_ptr<Row>>& rows);
  // The tables whose changed and removed rows the caches forget (forgetChangedRows), with
  // where each keeps a row's id and category.
  static WatchedTables cachedTables();
  // Forgets what the caches hold of rows that statements changed or removed: each row under
  // its key in the row cache, a removed message as its channel's newest (of its category and
  // of any), the at-time lists when a row of their tables changed, the local account id when
  // its table did. Of a schema whose rows were too many to be told one by one, everything
  // the caches hold of it: a channel's rows and newest messages, or, for the account
  // database, the whole row cache. On the task that closes a write, after the reads beside
  // it (TxManagerOptions::onChangedRows).
  void forgetChangedRows(const ChangedRows& changed);
  // Forgets every row the row cache holds of `channel`'s database, in one walk of the cache.
  void forgetChannelRows(BytesView channel);
  // Empties the row, at-time and newest-child caches and the remembered local account id,
  // and reloads the retention settings: a discarded write (WriteTx::Discard) may have
  // filled any of them with rows that no longer exist.
  void forgetDiscardedWrite();
  // Forgets the remembered local account id: it is read again when next asked for.
  void forgetLocalAccountId();
  // Reloads the retention settings from the central connection; failures are logged.
  void reloadRetention(const char* after);
  // The storing of a device row: false when the local device table holds another device.
  Result<bool> isLocalDeviceSlotFree(WriteTx& tx, const Row& row);
  Result<std::shared_ptr<Row>> readFromTable(std::shared_ptr<Row> row, BytesView hash);
  // Puts `row` into the row cache under `key` (and counts the change), or keeps it for
  // publishCachedRows while this task holds its cached rows back.
  void cacheRow(std::string key, std::shared_ptr<Row> row);
  void holdCachedRows();
  void publishCachedRows();
  void dropCachedRows();

  // The store's internal operations. The store's own folders call them through
  // BackendInternals, where their contracts are written (client_backend_internal.h).
  Result<void> registerInitialKeyRingRow(std::shared_ptr<Row> row);
  Result<AtTimeHit> cachedHashAtTime(const Row& asked, const RowFactory& factory,
                                     std::string_view key, std::string_view where, uint64_t t,
                                     const ArgListMaker& args);
  Result<AtTimeList> atTimeListFor(const RowFactory& factory, std::string_view key,
                                   std::string_view where, const ArgListMaker& args);
  // atTimeListFor for the list of `kind` named by ids `a` and `b` (empty for a kind of one
  // id), kept inside a batch (BatchLookups) by kind and ids while the at-time cache does not
  // change; and the hash in force at t from it ("No such event: %x %v" of `asked`).
  Result<AtTimeList> keptAtTimeList(AtTimeKind kind, BytesView a, BytesView b,
                                    const RowFactory& factory, std::string_view where,
                                    const ArgListMaker& args);
  Result<AtTimeHit> keptHashAtTime(const Row& asked, AtTimeKind kind, BytesView a, BytesView b,
                                   const RowFactory& factory, std::string_view where, uint64_t t,
                                   const ArgListMaker& args);
  void updateAtTimeCache(const Row& stored);
  // Removes the at-time list of `key` (not an error if there is none), or every list, and
  // counts it as forgotten: a list read before is not put then (atTimeListFor).
  void forgetAtTimeList(std::string_view key);
  void forgetAtTimeLists();
  Result<bool> storeRow(WriteTx& tx, std::shared_ptr<Row> row);
  Result<bool> rowIsDuplicate(dbutil::Queryer& q, Row& row);
  Result<std::shared_ptr<Row>> getFromTable(std::shared_ptr<Row> row, BytesView hash);
  Result<std::shared_ptr<Row>> getLastChildFromTable(std::shared_ptr<CachedChild> child);
  std::string channelTableName(BytesView channel, std::string_view table) const;
  Result<Bytes> getLocalAccountId();
  Result<void> SetRetentionPolicy(WriteTx& tx, BytesView channel, uint16_t category,
                                  int32_t maxDays, int32_t maxMessages);
  Result<void> purgeMessages(WriteTx& tx, const std::vector<Bytes>& channels);
  Result<void> purgeMessagesOneChannel(WriteTx& tx, BytesView channel);
  Result<std::pair<std::shared_ptr<Row>, bool>> eventToRow(WriteTx* tx, const events::Event& event,
                                                           SessionKeyChannels& cskParent);
  Result<std::vector<Bytes>> decryptKeyRingKeys(BytesView blob);
  Result<std::pair<Bytes, std::shared_ptr<AccountRow>>> decryptMessageContent(
      BytesView author_keyring, BytesView session_key, BytesView ciphertext);
  Result<Bytes> decryptInboundIntegrationMessageContent(BytesView session_key,
                                                        BytesView ciphertext);

  // The state shared by every section. Declaration order is destruction order reversed:
  // the manager stops before the connection closes.
  const std::string accountStorageName_;
  std::shared_ptr<storage::AccountSecretStorage> accountSecretStorage_;
  std::unique_ptr<dbutil::Conn> central_;  // the pinned connection of the account database
  lru::LRU<std::shared_ptr<Row>> rowCache_{kRowCacheSize, /*locked=*/true};
  // Counts the changes of the row cache that may change what a lookup by hash alone finds:
  // every row put that is not a channel database's (rows put under a channel key never
  // meet those lookups), every row dropped. The batch lookups (BatchLookups) keep their
  // answers while it stands still.
  std::atomic<uint64_t> rowCacheChanges_{0};
  lru::LRU<AtTimeList> atTimeCache_{kAtTimeCacheSize, /*locked=*/true};
  // Guards atTimeForgets_, and makes each removal from the at-time cache one step with its
  // count, and each put one step with its check of that count. Taken after the
  // newest-child cache's lock, never before; not held while a read starts.
  std::mutex atTimeMu_;
  uint64_t atTimeForgets_ = 0;  // removals from the at-time cache (a key's list, or all)
  // Counts the lists put into the at-time cache and the removals from it; the batch's kept
  // at-time lists hold while it stands still.
  std::atomic<uint64_t> atTimeChanges_{0};
  NewestChildCache newestChild_;
  // The task whose cached rows are held back from the others (holdCachedRows), or none; and
  // the rows it put into the row cache meanwhile, in order (that task's alone).
  std::atomic<std::thread::id> rowHolder_{};
  std::vector<std::pair<std::string, std::shared_ptr<Row>>> heldRows_;
  std::mutex localAccountMu_;             // guards localAccountId_ and localAccountForgets_
  std::optional<Bytes> localAccountId_;  // the remembered local account id
  uint64_t localAccountForgets_ = 0;     // times the remembered id was forgotten
  // The key ring registered while a new account is created; written once, before signing.
  std::shared_ptr<AccountKeyRingRow> initialKeyRingRow_;
  // The channels' retention settings; made by loadChannelRetention.
  std::shared_ptr<RetentionManager> retention_;
  std::unique_ptr<TransactionManager> manager_;
  bool closed_ = false;
};

template <class T>
Result<std::vector<std::shared_ptr<T>>> ClientBackend::EnumerateRowsAs(std::string where,
                                                                       ArgList args) {
  QUOR_TRY_ASSIGN(auto rows, EnumerateRowsSimple([] { return std::make_shared<T>(); },
                                                 std::move(where), std::move(args)));
  std::vector<std::shared_ptr<T>> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::dynamic_pointer_cast<T>(std::move(r)));
  return out;
}

}  // namespace quor::client_backend
