#pragma once

// TransactionManager: the one task of a store that hands out its transactions.
//
// It owns the store's use of the central connection (the pinned connection of the account
// database, in autocommit mode between writes) and of the in-memory connection on which
// reads of channels not attached centrally run. Other tasks only send it requests, through
// an unbuffered hand-over, and wait for the reply; the pass logic is TxScheduler's. It
// starts a write with BEGIN and commits it with COMMIT on the central connection, lets
// reads run beside the write, and after each commit sends the write's row batch to every
// registered queue before it answers the write's Close, so that a writer's rows are queued
// before anything it does after Close (a full queue therefore holds up the closer).
//
// Start operations may be called from any task. Each first tells the deadlock finder, which
// ends the process for a request that could only wait for itself (a write asked for while
// the task holds a read, a second read, ...).

#include "quorapp/client_backend/deadlock_finder/deadlock_finder.h"
#include "quorapp/client_backend/txmanager/attached_dbs.h"
#include "quorapp/client_backend/txmanager/channel_db_ops.h"
#include "quorapp/client_backend/txmanager/notify_info.h"
#include "quorapp/client_backend/txmanager/tx_handles.h"
#include "quorapp/client_backend/txmanager/tx_scheduler.h"
#include "quorapp/dbutil/sqlite.h"
#include "quorlib/chan/handover.h"
#include "quorlib/chan/reply.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace quor::client_backend {

// The answer to a request sent after the manager quit (or left unanswered when it quit):
// "transaction manager is closed". Compared by identity.
extern const Error ErrTransactionManagerClosed;

// A write's setup operation: runs on the manager's task with the central connection and
// the manager, after the previous write's COMMIT and before this write's BEGIN, while no
// read is open: the only moment at which channel databases may be attached to or detached
// from the central connection. Its failure is the start operation's result.
using WriteSetup = std::function<Result<void>(dbutil::Conn& central, TransactionManager& manager)>;

// A row of a watched table that a statement on the central connection changed or removed:
// an UPDATE or a DELETE, of the statement itself, of a trigger, or of a REPLACE that made
// room for the row it inserted (SQLite's pre-update hook). Rows a write inserts are not
// told: no reader beside the write can have met an older copy of them.
struct ChangedRow {
  uint32_t schema = 0;     // its schema, by index in ChangedRows::schemas
  std::string_view table;  // its table's name, as the manager keeps it (valid while it lives)
  Bytes id;                // the row's id column, as it was
  int64_t category = -1;   // its category column, as it was (-1: the table has none)
  bool removed = false;    // deleted (else updated)
};

// What statements changed in one schema: "main" for the account database, else a channel
// schema.
struct ChangedSchema {
  std::string name;
  // The watched tables of which a row changed (removed ones too), and those of which a row
  // was removed, each once, by their names as ChangedRow::table gives them.
  std::vector<std::string_view> changed;
  std::vector<std::string_view> removed;
  // More of its rows changed than the manager notes one by one (notedRowsBound): none of
  // them is told in ChangedRows::rows, and any row of its tables in `changed` may have
  // changed (been removed, for those in `removed`).
  bool overflowed = false;
};

// The rows of watched tables that statements changed or removed since the last telling:
// each schema with a change once, and the rows of the schemas not overflowed, at most the
// manager's bound (notedRowsBound) in all.
struct ChangedRows {
  std::vector<ChangedSchema> schemas;
  std::vector<ChangedRow> rows;
  bool empty() const { return schemas.empty(); }
};

// Where a watched table keeps a row's id and its category (-1: none), by column index.
struct WatchedColumns {
  int id = 0;
  int category = -1;
};

// Watched tables by name, found by a view of a name without a copy.
struct TableNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using WatchedTables =
    std::unordered_map<std::string, WatchedColumns, TableNameHash, std::equal_to<>>;

// Optional parts of a transaction manager, for the store and for tests.
struct TxManagerOptions {
  // The store the manager belongs to, handed on by every transaction handle; not owned.
  ClientBackend* store = nullptr;
  // The deadlock finder; a RealDeadlockFinder when null.
  std::shared_ptr<DeadlockFinder> finder;
  // The channel database operations; SqliteChannelDbOps over the central connection when
  // null. Tests give a fake.
  std::unique_ptr<ChannelDbOps> ops;
  // Called on the manager's task with the rows of a write whose COMMIT failed or that its
  // close rolled back (an Ended write; possibly no rows), after its ROLLBACK, and with the
  // rows a committed write discarded before its commit (WriteTx::Discard; only when there
  // are some), after its COMMIT; each time once every read that could see them has closed,
  // and before the next transaction and the closer's answer, so that the store can forget
  // what it cached of them and undo what else the write changed in memory.
  std::function<void(std::vector<std::shared_ptr<Row>>)> onDiscardedRows;
  // Called on the writing task by WriteTx::Discard, after the write's statements were
  // rolled back and its rows so far set aside, so that the store can empty what its caches
  // may hold of them (the write's close has it forget those rows once more, after the
  // reads beside the write have closed: onDiscardedRows).
  std::function<void()> onDiscardedWrite;
  // The tables (by name, in any schema) whose changed and removed rows onChangedRows hears
  // of, with the columns it is told.
  WatchedTables watchedTables;
  // The most rows onChangedRows is told one by one for a write: past it, the schema of the
  // next row is told as overflowed instead, its rows dropped, so that what is kept for a
  // write that changes many rows is bounded by this rather than by those rows.
  size_t notedRowsBound = 5000;
  // Called with the rows of watched tables that statements on the central connection have
  // changed or removed since the last call (possibly more than the write kept: a rollback
  // does not take a change back from the list), when a write or a blocking transaction
  // closes, whether it commits or not: on the task that ran the close's pass, once every
  // read beside the write has closed, after its COMMIT or ROLLBACK, and before its row batch
  // is sent, the next transaction starts and the closer is answered. So that the store can
  // forget what its caches hold of those rows, which a read beside the write may have put
  // there as they were before.
  std::function<void(ChangedRows)> onChangedRows;
  // For tests: called on the writing task before each statement of the open write, once
  // the write has found its transaction open, so that a test can make something happen
  // between that check and the statement (another task's read failing, say).
  std::function<void()> beforeWriteStatement;
};

class TransactionManager {
 public:
  // Starts the manager task over `central`, which must outlive the manager and stay in
  // autocommit mode. The task runs until Quit or destruction.
  static std::unique_ptr<TransactionManager> newTransactionManager(dbutil::Conn& central,
                                                                   TxManagerOptions options = {});
  // Quits the task (if still running) and waits for it. Handles must be closed before.
  ~TransactionManager();
  TransactionManager(const TransactionManager&) = delete;
  TransactionManager& operator=(const TransactionManager&) = delete;

  // A write with no setup.
  Result<std::unique_ptr<WriteTx>> StartWriteTransaction();
  // A write whose setup runs on the manager's task before its BEGIN. A failing setup or
  // BEGIN is the result and no write is open.
  Result<std::unique_ptr<WriteTx>> StartWriteTransactionWithSetup(WriteSetup setup);
  // A write whose setup attaches the channel database of `schema` to the central
  // connection (empty: no setup).
  Result<std::unique_ptr<WriteTx>> StartWriteTransactionForChannel(const std::string& schema);
  // A read of the account database.
  Result<std::unique_ptr<ReadTx>> StartReadTransaction();
  // A read that can see the channel schema `schema` (empty: the account database only).
  // When that channel is not attached to the central connection the read runs on the
  // in-memory connection, where no account table is visible.
  Result<std::unique_ptr<ReadTx>> StartReadTransactionForChannel(const std::string& schema);
  // StartReadTransaction as a QueryCloser.
  Result<std::unique_ptr<dbutil::QueryCloser>> StartQueryCloser();
  // An exclusive transaction (nothing else starts until it closes).
  Result<std::unique_ptr<BlockingTx>> StartBlockingTransaction();

  // Holds back the reads of other tasks on the central connection that would see the open
  // write's rows: those of the schemas `held` names (channel schemas; the empty name for the
  // account database), until ReleaseReads or the write's close. Returns once each such
  // read open now has closed; such reads asked for meanwhile wait. Reads of other schemas,
  // reads asked for on this task (the write's own) and reads on the in-memory connection go
  // on. Only the write's task asks, holding no read of its own (it would wait for it).
  // Since other tasks' reads then wait for this task, no task may hold a lock this task
  // takes while it stores rows (the newest-child cache's, the local account's, a share's)
  // while it starts a read. Fails when no write is open or a hold is in force already.
  Result<void> HoldReads(std::vector<std::string> held);
  // Ends the hold of HoldReads; the held reads start. Fails when no hold is in force.
  Result<void> ReleaseReads();

  // The setup of a write that attaches the channel databases of `names` to the central
  // connection (AttachedDbs::attachChannelDbs). At most kMaxChannelDbsPerWrite names.
  static WriteSetup attachChannelDbsFactory(std::vector<std::string> names);

  // For tests: the reads asked for that wait to be served (behind a hold of reads, or for
  // a write or commit that waits for the open reads).
  size_t readsWaiting();

  // Sends quitTransactionManager and waits for the task to end. Requests still waiting get
  // "transaction manager is closed"; later starts fail with it. Idempotent.
  void Quit();

  // The registered queues and the row batch.
  NotifyInfo& notifications() { return notify_; }
  // The attachment bookkeeping. Only the manager's task (setup operations) may use it.
  AttachedDbs& attachments() { return attached_; }
  DeadlockFinder& deadlockFinder() { return *finder_; }
  // The store given in the options (may be null).
  ClientBackend* store() const { return store_; }
  // The store's onDiscardedWrite, when it gave one (WriteTx::Discard).
  void discardedWrite() {
    if (onDiscardedWrite_) onDiscardedWrite_();
  }
  // True when SQLite has rolled back the open write's transaction since its BEGIN (or since
  // writeRestarted): the write's statements no longer run inside it. The writing task's
  // WriteTx asks.
  bool writeLost() const { return writeLost_.load(); }
  // The write has begun its transaction anew (WriteTx::Discard).
  void writeRestarted() { writeLost_.store(false); }
  // The tests' beforeWriteStatement, when they gave one.
  void beforeWriteStatement() {
    if (beforeWriteStatement_) beforeWriteStatement_();
  }
  // For tests: replaces notedRowsBound (TxManagerOptions), while no write is open; and the
  // rows noted one by one now (ChangedRows::rows), for the close to tell.
  void setNotedRowsBound(size_t bound) {
    std::lock_guard lock(changedMu_);
    notedRowsBound_ = bound;
  }
  size_t notedRows() {
    std::lock_guard lock(changedMu_);
    return changed_.rows.size();
  }
  // For tests: replaces beforeWriteStatement (TxManagerOptions), while no write is open.
  void setBeforeWriteStatement(std::function<void()> hook) {
    beforeWriteStatement_ = std::move(hook);
  }

 private:
  friend class WriteTx;
  friend class ReadTx;
  friend class BlockingTx;
  class Driver;

  // The answer to one request: an error, or the granted handle (none for a close).
  struct Reply {
    std::optional<Error> error;
    std::unique_ptr<WriteTx> write;
    std::unique_ptr<ReadTx> read;
    std::unique_ptr<BlockingTx> blocking;
  };
  // One request on the hand-over (startWriteTransaction, closeReadTransaction, ...).
  struct Request {
    TxRequest what;  // its id is set by the manager task
    WriteSetup setup;
    ReplySender<Reply> answer;
  };

  TransactionManager(dbutil::Conn& central, TxManagerOptions options);
  void run();
  // Gives `r` its id and runs its pass. Under stateMu_.
  bool handleLocked(Request r);
  // Sends `r` and waits for its reply; "transaction manager is closed" when it is gone.
  Reply roundTrip(Request r);
  Result<void> closeTx(TxRequestType type, const std::string& schema, DbConn conn,
                       bool writers = false, bool rollBack = false);

  dbutil::Conn& central_;
  ClientBackend* store_;
  std::shared_ptr<DeadlockFinder> finder_;
  std::unique_ptr<ChannelDbOps> ops_;
  std::function<void(std::vector<std::shared_ptr<Row>>)> onDiscardedRows_;
  std::function<void()> onDiscardedWrite_;
  std::function<void()> beforeWriteStatement_;
  // SQLite's commit and rollback hooks of the central connection (called on whichever task
  // commits or rolls back, under the connection's mutex).
  static int refuseCommitsInsideAWrite(void* manager);
  static void noteRollbacksInsideAWrite(void* manager);
  // SQLite's pre-update hook of the central connection: notes a changed or removed row of a
  // watched table (on whichever task runs the statement).
  static void noteChangedRow(void* manager, sqlite3* db, int op, const char* schema,
                             const char* table, long long oldKey, long long newKey);
  // The rows noted since the last call, taken.
  ChangedRows takeChangedRows();
  // True from the write's BEGIN until its COMMIT or ROLLBACK is run: meanwhile the central
  // connection refuses every other commit (a statement of the write that would commit on
  // its own because SQLite rolled the write's transaction back under it).
  std::atomic<bool> writeOpen_{false};
  // Set when SQLite rolls the whole transaction back while writeOpen_ (writeLost).
  std::atomic<bool> writeLost_{false};
  const WatchedTables watched_;
  std::function<void(ChangedRows)> onChangedRows_;
  std::mutex changedMu_;  // guards what follows
  size_t notedRowsBound_;
  ChangedRows changed_;
  uint32_t lastSchema_ = 0;  // the schema in changed_ of the last noted row
  NotifyInfo notify_;
  AttachedDbs attached_;
  Handover<Request> requests_;
  // The scheduler's state and the requests it has not answered yet. Passes run under this
  // lock: the manager's task runs every pass, except that of a read's start or close that
  // only grants, queues or closes reads (TxScheduler::readOnlyPass) and that of a write's
  // close that only commits it (TxScheduler::closerPass), which the requesting task runs
  // itself, sparing the two hand-overs of a round trip. The attachment bookkeeping is used
  // in passes only.
  std::mutex stateMu_;
  std::unique_ptr<Driver> driver_;
  std::unique_ptr<TxScheduler> scheduler_;
  TxRequestId nextId_ = 1;
  bool quit_ = false;  // the manager's task has ended
  // The task whose write holds other reads back (HoldReads), or none: its reads are the
  // write's own.
  std::atomic<std::thread::id> holder_{};
  std::once_flag quitOnce_;
  std::thread task_;
};

}  // namespace quor::client_backend
