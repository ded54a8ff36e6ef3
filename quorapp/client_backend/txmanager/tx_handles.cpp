#include "quorapp/client_backend/txmanager/tx_handles.h"

#include "quorapp/client_backend/txmanager/transaction_manager.h"
#include "quorlib/quorlog/log.h"

namespace quor::client_backend {

// ----- WriteTx

WriteTx::~WriteTx() {
  if (closed_.load()) return;
  quorlog::Log("warning: backend: WriteTx dropped without Close; committing it");
  if (auto r = Close(); !r)
    quorlog::Logf("error: backend: WriteTx.Close() failed: %s", r.error().c_str());
}

// A write's transaction is open from its BEGIN to its Close. Finding the connection in
// autocommit mode in between, or learning that SQLite rolled the transaction back (the
// manager's rollback hook), means it ended under the write after a failed statement (the
// write's own, a cursor's step or a read's beside it); a statement run then would commit on
// its own, or run in a transaction that is not the write's, so none is.
bool WriteTx::transactionGone() const { return conn_.Autocommit() || manager_.writeLost(); }

Result<void> WriteTx::usable() {
  if (ended_) return Fail(*ended_);
  if (transactionGone()) {
    ended_ = Error::New("the write's transaction was rolled back: it ended under the write");
    quorlog::Logf("error: backend: %s", ended_->c_str());
    return Fail(*ended_);
  }
  return Ok();
}

template <class T>
Result<T> WriteTx::checked(Result<T> r) {
  if (ended_ || !transactionGone()) return r;
  // The statement ended the transaction, or ran after it ended (and was refused a commit of
  // its own): either way the write is over.
  if (r) {
    ended_ = Error::New("the write's transaction was rolled back: it ended under the write");
  } else {
    ended_ = r.error().WithText("the write's transaction was rolled back: " + r.error().Text());
  }
  quorlog::Logf("error: backend: %s", ended_->c_str());
  return Fail(*ended_);
}

bool WriteTx::Ended() { return !usable(); }

// The transaction can still end between this check and the statement (another task's read
// that fails): the statement then finds the connection in autocommit mode, and the
// manager's commit hook refuses to let it commit on its own (transaction_manager.cpp).
Result<void> WriteTx::beforeStatement() {
  QUOR_TRY(usable());
  manager_.beforeWriteStatement();
  return Ok();
}

Result<dbutil::Rows> WriteTx::Query(std::string_view sql, dbutil::Args args) {
  QUOR_TRY(beforeStatement());
  return checked(conn_.Query(sql, args));
}
dbutil::Row WriteTx::QueryRow(std::string_view sql, dbutil::Args args) {
  if (auto open = beforeStatement(); !open) return dbutil::Row(Fail(open.error()));
  return dbutil::Row(checked(conn_.Query(sql, args)));
}
Result<dbutil::ExecResult> WriteTx::Exec(std::string_view sql, dbutil::Args args) {
  QUOR_TRY(beforeStatement());
  return checked(conn_.Exec(sql, args));
}
Result<dbutil::Stmt> WriteTx::Prepare(std::string_view sql) {
  QUOR_TRY(beforeStatement());
  return conn_.Prepare(sql);
}
Result<dbutil::ExecResult> WriteTx::ExecHeld(std::string_view sql, dbutil::Args args) {
  QUOR_TRY(beforeStatement());
  return checked(held_.Exec(sql, args));
}

Result<void> WriteTx::Close() {
  if (closed_.exchange(true)) return Fail("WriteTx.Close() Transaction was not open");
  held_.Release();
  (void)usable();  // an end that no statement of the write has met yet
  manager_.deadlockFinder().CloseWriteTransaction();
  // An ended write is rolled back, not committed (whatever SQLite left open), which drops
  // its row batch and has the store forget its rows; the caller hears why it ended.
  Result<void> committed = manager_.closeTx(TxRequestType::kCloseWrite, "", DbConn::kCentral,
                                            /*writers=*/false, /*rollBack=*/ended_.has_value());
  if (ended_) return Fail(*ended_);
  return committed;
}

ClientBackend* WriteTx::store() const { return manager_.store(); }

Result<void> WriteTx::Discard() {
  if (closed_.load()) return Fail("WriteTx.Discard() Transaction was not open");
  // A transaction that ended under the write has nothing left to roll back (but a statement
  // run since may have begun another one).
  Result<dbutil::ExecResult> undone = conn_.Autocommit()
                                          ? Result<dbutil::ExecResult>(dbutil::ExecResult{})
                                          : conn_.Exec("ROLLBACK");
  Result<dbutil::ExecResult> begun = undone ? conn_.Exec("BEGIN") : undone;
  if (begun) {
    manager_.writeRestarted();
    ended_.reset();
  }
  // The rows go aside until Close, which has the store forget them once every read open
  // beside the write has closed: a read of another task may have read one of them before
  // the rollback and still put it into the row cache after the caches were emptied here.
  const size_t rows = manager_.notifications().setAsideQueued();
  quorlog::Logf("backend: write discarded with %d queued rows", static_cast<int>(rows));
  manager_.discardedWrite();
  if (!begun) return Fail(begun.error());
  return Ok();
}

Result<void> WriteTx::End(Error cause) {
  if (closed_.load()) return Fail("WriteTx.End() Transaction was not open");
  Result<void> undone = Ok();
  if (!conn_.Autocommit()) {
    if (auto rolled = conn_.Exec("ROLLBACK"); !rolled) {
      quorlog::Logf("error: backend: ROLLBACK of a failed write: %s (its Close rolls it back)",
                    rolled.error().c_str());
      undone = Fail(rolled.error());
    }
  }
  // The row batch stays with the write: its Close drops it once every read open beside the
  // write has closed, and has the store forget its rows then. A read of another task may
  // have read one of them before the rollback and still put it into the row cache after the
  // caches were emptied here.
  quorlog::Logf("error: backend: write failed with %d queued rows: %s",
                static_cast<int>(manager_.notifications().queued()), cause.c_str());
  manager_.discardedWrite();
  if (!ended_) ended_ = std::move(cause);
  return undone;
}

Result<void> WriteTx::holdOtherReads(std::vector<std::string> held) {
  if (closed_.load()) return Fail("WriteTx.holdOtherReads() Transaction was not open");
  return manager_.HoldReads(std::move(held));
}

Result<void> WriteTx::releaseOtherReads() { return manager_.ReleaseReads(); }

void WriteTx::queueNotification(std::shared_ptr<Row> row) {
  manager_.notifications().queueNotification(std::move(row));
}

size_t WriteTx::queuedNotifications() const { return manager_.notifications().queued(); }

std::vector<std::shared_ptr<Row>> WriteTx::takeBackNotifications(size_t mark) {
  return manager_.notifications().takeBackQueuedAfter(mark);
}

// ----- ReadTx

ReadTx::~ReadTx() {
  if (closed_.load()) return;
  quorlog::Log("warning: backend: ReadTx dropped without Close");
  (void)Close();
}

Result<dbutil::Rows> ReadTx::Query(std::string_view sql, dbutil::Args args) {
  return conn_.Query(sql, args);
}
dbutil::Row ReadTx::QueryRow(std::string_view sql, dbutil::Args args) {
  return conn_.QueryRow(sql, args);
}

ClientBackend* ReadTx::store() const { return manager_.store(); }

Result<void> ReadTx::Close() {
  if (closed_.exchange(true)) return Ok();
  manager_.deadlockFinder().CloseReadTransaction();
  return manager_.closeTx(TxRequestType::kCloseRead, schema_, where_, writers_);
}

// ----- BlockingTx

BlockingTx::~BlockingTx() {
  if (closed_.load()) return;
  quorlog::Log("warning: backend: BlockingTx dropped without Close");
  (void)Close();
}

Result<dbutil::Rows> BlockingTx::Query(std::string_view sql, dbutil::Args args) {
  return conn_.Query(sql, args);
}
dbutil::Row BlockingTx::QueryRow(std::string_view sql, dbutil::Args args) {
  return conn_.QueryRow(sql, args);
}
Result<dbutil::ExecResult> BlockingTx::Exec(std::string_view sql, dbutil::Args args) {
  return conn_.Exec(sql, args);
}

ClientBackend* BlockingTx::store() const { return manager_.store(); }

Result<void> BlockingTx::Close() {
  if (closed_.exchange(true)) return Fail("WriteTx.Close() Transaction was not open");
  manager_.deadlockFinder().CloseBlockingTransaction();
  return manager_.closeTx(TxRequestType::kCloseBlocking, "", DbConn::kCentral);
}

}  // namespace quor::client_backend
