#pragma once

// The store's transaction handles. Every database access of a store goes through one:
// WriteTx for the single write, ReadTx for a read, BlockingTx for an exclusive transaction.
// The transaction manager hands them out; statements run on the caller's task, directly on
// the handle's connection (opened in serialized mode, so each library call runs alone).
//
// Rules for callers:
// - The task that opened a handle closes it (the deadlock finder keys on the task).
// - A read opened inside the task's own write is closed before the write: the commit waits
//   for every open read.
// - Every handle is closed. A handle destroyed while open is closed by its destructor (a
//   write is then committed), with a warning: no other write can start before it closes.
// - A handle must not outlive its transaction manager.
// - Whatever a write's statements changed is committed by Close, also when some of them
//   failed, unless the write was discarded (WriteTx::Discard) after them. A COMMIT that
//   fails undoes the write too, and so does a statement whose failure made SQLite roll the
//   whole transaction back (WriteTx::Ended), or a failure that the writer could not undo
//   alone (WriteTx::End): the write then fails as a whole, and nothing of it commits, not
//   even a statement that ran after SQLite ended the transaction under the write.

#include "quorapp/client_backend/txmanager/channel_db_ops.h"
#include "quorapp/client_backend/txmanager/notify_info.h"
#include "quorapp/dbutil/sqlite.h"
#include "quorlib/quorerr/error.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quor::client_backend {

class TransactionManager;
// The store that owns the manager (defined with the store); the handles only carry it, so
// that the store's write and read operations can be reached from a handle.
class ClientBackend;

// The one open write of a store. Its statements run inside the write's transaction on the
// central connection; reads opened beside it on the central connection see its rows.
class WriteTx final : public dbutil::QueryExecuteStmter {
 public:
  ~WriteTx() override;
  WriteTx(const WriteTx&) = delete;
  WriteTx& operator=(const WriteTx&) = delete;

  Result<dbutil::Rows> Query(std::string_view sql, dbutil::Args args = {}) override;
  dbutil::Row QueryRow(std::string_view sql, dbutil::Args args = {}) override;
  Result<dbutil::ExecResult> Exec(std::string_view sql, dbutil::Args args = {}) override;
  Result<dbutil::Stmt> Prepare(std::string_view sql) override;
  // As Exec, for a statement the write runs over and over (a row insert of a batch): the
  // write holds it from the connection's statement cache until Close (dbutil::HeldStatements).
  Result<dbutil::ExecResult> ExecHeld(std::string_view sql, dbutil::Args args = {});

  // Commits and returns once the COMMIT has run (after every open read closed) and the
  // write's row batch is in every registered queue: Close waits while a queue is full. A
  // failing COMMIT is returned, the write is rolled back and no row batch is sent; so is the
  // failure that ended an Ended write. A second Close returns "WriteTx.Close() Transaction
  // was not open" and does nothing else.
  Result<void> Close();

  // True once the write's transaction has ended under it: a statement failed in a way that
  // made SQLite roll the whole transaction back (a full disk, an I/O error, ...; the write's
  // own or another task's read beside it), and left the connection in autocommit mode, where
  // every later statement would commit on its own (the manager refuses such commits) or
  // begin a transaction that is not the write's (a SAVEPOINT). Also once End was called.
  // From then on every statement of the write fails without running, with "the write's
  // transaction was rolled back: <cause>" (the statement that ended it returns that error
  // too; its chain keeps SQLite's failure), nothing of the write is committed, and Close
  // returns that error. Only Discard starts the write anew. A path that only logs a failed
  // statement fails the write instead when this is true. The writing task's alone.
  bool Ended();

  // Undoes everything the write's statements changed so far and leaves an empty write open
  // in its place, so that Close commits only what is written after this call (also after
  // the transaction Ended, which the write then no longer is). The rows queued for the
  // commit so far leave the row batch (they are never sent), and the store empties its
  // caches (rows, newest children, at-time lists, the local account id), which then refill
  // from the database. Those rows are kept until Close, which has the store forget them
  // once every read open beside the write has closed, whether it commits or rolls back (a
  // read of another task that met one of them before the rollback may put it into the row
  // cache until it closes). Only the writing task calls it, with no read of its own open.
  // Errors: "WriteTx.Discard() Transaction was not open" after Close; a failing ROLLBACK or
  // BEGIN (the caches are emptied and the rows leave the batch all the same).
  Result<void> Discard();

  // Fails the write as a whole, for a failure after which nothing of it may be committed
  // (a part of it that could not be undone alone): undoes everything its statements changed
  // and has the store empty its caches, as Discard does, but leaves it Ended with `cause`
  // (unless it was Ended already): every later statement fails, and Close commits nothing
  // and returns that error. The row batch is kept until Close, which drops it once every
  // read open beside the write has closed and has the store forget its rows, those an
  // earlier Discard set aside included (a read of another task that met one of them before
  // the rollback may put it into the row cache until it closes). Only the writing task
  // calls it, with no read of its own open. Errors: a ROLLBACK that failed (what the write
  // changed then stays in its transaction until Close rolls it back); "WriteTx.End()
  // Transaction was not open" after Close.
  Result<void> End(Error cause);

  // Holds back the reads of other tasks of the schemas `held` names (channel schemas, the
  // empty name for the account database), which would see this write's rows there, until
  // releaseOtherReads or Close (TransactionManager::HoldReads, whose rules apply): for rows
  // that other tasks must not see before they are known to stay.
  Result<void> holdOtherReads(std::vector<std::string> held);
  Result<void> releaseOtherReads();

  // Adds a row this write inserted to the row batch of its commit, in insert order.
  void queueNotification(std::shared_ptr<Row> row);
  // The rows in the row batch so far; and the rows added after the first `mark` ones, taken
  // out of it again (rows whose insert this write has rolled back to a savepoint).
  size_t queuedNotifications() const;
  std::vector<std::shared_ptr<Row>> takeBackNotifications(size_t mark);

  TransactionManager& manager() { return manager_; }
  // The store of this transaction (null for a manager made without one).
  ClientBackend* store() const;

 private:
  friend class TransactionManager;
  WriteTx(TransactionManager& manager, dbutil::Conn& conn)
      : manager_(manager), conn_(conn), held_(conn) {}
  // Ok while the transaction is open; else the error of an Ended write, which is kept.
  Result<void> usable();
  // True when the write's transaction is no longer open under it.
  bool transactionGone() const;
  // usable(), then the tests' hook (TxManagerOptions::beforeWriteStatement).
  Result<void> beforeStatement();
  // `r` of a statement of this write; a failure that ended the transaction becomes the
  // Ended error.
  template <class T>
  Result<T> checked(Result<T> r);

  std::atomic<bool> closed_{false};
  TransactionManager& manager_;
  dbutil::Conn& conn_;
  dbutil::HeldStatements held_;  // the writing task's alone
  std::optional<Error> ended_;   // the writing task's alone
};

// One read. On the central connection it sees the account database, the channels attached
// there and the rows of an open write; on the in-memory connection it sees only the one
// channel schema it was opened for (no account table).
class ReadTx final : public dbutil::QueryCloser {
 public:
  ~ReadTx() override;
  ReadTx(const ReadTx&) = delete;
  ReadTx& operator=(const ReadTx&) = delete;

  Result<dbutil::Rows> Query(std::string_view sql, dbutil::Args args = {}) override;
  dbutil::Row QueryRow(std::string_view sql, dbutil::Args args = {}) override;
  // Ends the read. A second Close returns no error and does nothing. A read on the in-memory
  // connection that the bookkeeping did not count returns "Attached db wasn't counted!"
  // (the read is closed all the same).
  Result<void> Close() override;

  // The channel schema the read was opened for (empty: the account database).
  const std::string& schema() const { return schema_; }
  DbConn conn() const { return where_; }
  TransactionManager& manager() { return manager_; }
  // The store of this transaction (null for a manager made without one).
  ClientBackend* store() const;

 private:
  friend class TransactionManager;
  ReadTx(TransactionManager& manager, dbutil::Conn& conn, std::string schema, DbConn where,
         bool writers)
      : manager_(manager),
        conn_(conn),
        schema_(std::move(schema)),
        where_(where),
        writers_(writers) {}
  std::atomic<bool> closed_{false};
  TransactionManager& manager_;
  dbutil::Conn& conn_;
  std::string schema_;
  DbConn where_;
  bool writers_;  // a read of the write's own task while it holds other reads back
};

// An exclusive transaction: while it is open nothing else starts. Its statements run in
// autocommit mode on the central connection (no BEGIN).
class BlockingTx final : public dbutil::QueryExecuter {
 public:
  ~BlockingTx() override;
  BlockingTx(const BlockingTx&) = delete;
  BlockingTx& operator=(const BlockingTx&) = delete;

  Result<dbutil::Rows> Query(std::string_view sql, dbutil::Args args = {}) override;
  dbutil::Row QueryRow(std::string_view sql, dbutil::Args args = {}) override;
  Result<dbutil::ExecResult> Exec(std::string_view sql, dbutil::Args args = {}) override;
  // Ends the blocking transaction. A second Close returns "WriteTx.Close() Transaction was
  // not open".
  Result<void> Close();

  // The store of this transaction (null for a manager made without one).
  ClientBackend* store() const;

 private:
  friend class TransactionManager;
  BlockingTx(TransactionManager& manager, dbutil::Conn& conn) : manager_(manager), conn_(conn) {}
  std::atomic<bool> closed_{false};
  TransactionManager& manager_;
  dbutil::Conn& conn_;
};

}  // namespace quor::client_backend
