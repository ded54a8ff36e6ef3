#pragma once

// TxScheduler: the pass logic of the store's transaction manager as a pure state machine.
// Requests go in one at a time (Handle); the scheduler decides what the state allows and
// acts through TxEffects (run a setup, BEGIN, COMMIT, grant a handle, reply to a close,
// send the row batch). It owns no thread, connection or queue, so its rules can be checked
// request by request against a recording TxEffects.
//
// The rules:
// - One write at a time, started only when no read is open. Waiting writes (and blocking
//   requests) start last in, first out.
// - Reads start at once, also beside an open write (on the central connection they see its
//   rows), except while a write waits for open reads to close, while a commit waits for
//   them, and while a blocking transaction is open.
// - A write's close commits only once every read has closed; then the row batch is sent,
//   and only then is the closer answered (so the next write begins after it, too). A
//   failing COMMIT is returned to the closer after a rollback (when SQLite left the
//   transaction open), and its rows are not sent. A close that asks for it (rollBack) rolls
//   the write back instead of committing it, and its rows are not sent either.
// - A failing setup or BEGIN is returned to its requester and does not hold up the next
//   waiting write.
// - A read of a channel that is not attached centrally runs on the in-memory connection;
//   when that has no free slot the read waits until another read closes.
// - The open write may hold back the reads of other tasks on the central connection that
//   would see some of its rows (kHoldReads): those of the schemas it names (channel schemas,
//   the empty name for the account database). The hold is granted once every such read has
//   closed, and until it is released (kReleaseReads) or the write ends, such reads asked
//   for wait. Reads of other schemas, the write's own reads (marked `writers`) and reads on
//   the in-memory connection go on.

#include "quorapp/client_backend/txmanager/attached_dbs.h"
#include "quorapp/client_backend/txmanager/channel_db_ops.h"
#include "quorlib/quorerr/error.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quor::client_backend {

// Identifies one request (and the handle granted for it) between the scheduler and its
// driver. Chosen by the driver; a close carries the id of its own close request.
using TxRequestId = uint64_t;

enum class TxRequestType {
  kStartWrite,
  kStartRead,
  kStartBlocking,
  kCloseWrite,
  kCloseRead,
  kCloseBlocking,
  kHoldReads,
  kReleaseReads,
  kQuit,
};

struct TxRequest {
  TxRequestType type = TxRequestType::kQuit;
  TxRequestId id = 0;
  // kStartRead: the channel schema to read (empty: the account database only).
  // kCloseRead: the schema the read was opened for.
  std::string schema;
  // kCloseRead: the connection the read ran on.
  DbConn conn = DbConn::kCentral;
  // kStartRead, kCloseRead: the read is the open write's own (asked for by the write's task
  // while it holds other reads back), which runs beside the hold.
  bool writers = false;
  // kHoldReads: the schemas whose central reads are held (the empty name: the account
  // database).
  std::vector<std::string> held;
  // kCloseWrite: the write failed as a whole: its transaction is rolled back (when SQLite
  // has not done so already) instead of committed, and its rows are not sent.
  bool rollBack = false;
};

// What the scheduler asks of its driver. Called during Handle only, under the driver's lock:
// on the manager's task, or on a requesting task that runs its own pass (readOnlyPass,
// closerPass).
class TxEffects {
 public:
  virtual ~TxEffects() = default;
  // Runs the setup operation of waiting write `id` on the central connection (Ok when it
  // has none).
  virtual Result<void> RunSetup(TxRequestId id) = 0;
  virtual Result<void> Begin() = 0;
  // The open write is over: its COMMIT or ROLLBACK follows (the one commit allowed while a
  // write is open).
  virtual void WriteEnded() = 0;
  virtual Result<void> Commit() = 0;
  // After a failed COMMIT: true when SQLite still has the transaction open.
  virtual bool InTransaction() = 0;
  virtual Result<void> Rollback() = 0;
  // Sends the rows stored by the committed write to every registered queue (nothing when
  // no row waits; rows the write discarded before are forgotten instead), or drops them
  // when they were not committed.
  virtual void SendRowBatch() = 0;
  virtual void DiscardRowBatch() = 0;
  // The blocking transaction has closed (its statements committed one by one).
  virtual void BlockingEnded() {}
  // True when channel schema `schema` is attached to the central connection.
  virtual bool AttachedCentrally(const std::string& schema) = 0;
  // A read of `schema` on the in-memory connection (AttachedDbs::memoryConnectedReadTx).
  virtual Result<MemoryRead> OpenMemoryRead(const std::string& schema) = 0;
  // The close bookkeeping of a read that ran on the in-memory connection.
  virtual Result<void> CloseMemoryRead(const std::string& schema) = 0;

  // Replies. Each start request gets exactly one Grant or Refuse; each close exactly one
  // ReplyClose; a kHoldReads exactly one GrantHold or ReplyClose (with its error), a
  // kReleaseReads exactly one ReplyClose.
  virtual void GrantWrite(TxRequestId id) = 0;
  virtual void GrantBlocking(TxRequestId id) = 0;
  virtual void GrantRead(TxRequestId id, DbConn conn) = 0;
  // The hold of other tasks' central reads, asked for by kHoldReads `id`, is in force.
  virtual void GrantHold(TxRequestId id) = 0;
  virtual void Refuse(TxRequestId id, Error err) = 0;
  virtual void ReplyClose(TxRequestId id, Result<void> result) = 0;
};

class TxScheduler {
 public:
  // `effects` must outlive the scheduler.
  explicit TxScheduler(TxEffects& effects) : effects_(effects) {}
  TxScheduler(const TxScheduler&) = delete;
  TxScheduler& operator=(const TxScheduler&) = delete;

  // Records one request and runs one pass. False after kQuit (the manager ends; requests
  // still waiting are left unanswered to the driver, which drops them).
  bool Handle(const TxRequest& request);

  // True when the pass of `request` would only grant, queue or close reads (and grant a
  // hold of reads that waited for them): a start or close of a read after which no COMMIT,
  // setup, BEGIN or row batch is due. The requesting task may then run that pass itself
  // (under the driver's lock) instead of handing the request to the manager's task; every
  // other request goes to the manager's task.
  bool readOnlyPass(const TxRequest& request) const;
  // True when the pass of `request` is the close of the open write that commits it at once
  // and does nothing else: no read is open or waits, and no write or blocking transaction
  // waits. The closing task may then run that pass itself (under the driver's lock): the
  // COMMIT runs on the task that ran the write's statements, and the close costs no
  // hand-over.
  bool closerPass(const TxRequest& request) const;

  // Observers, for tests and logs.
  bool writeOpen() const { return writeOpen_; }
  bool blocking() const { return blocking_; }
  int openReads() const { return openReads_; }
  size_t waitingWrites() const { return waitingWrites_.size(); }
  size_t pendingReads() const { return pendingReads_.size(); }
  size_t slotWaitingReads() const { return slotWaitingReads_.size(); }
  bool commitPending() const { return pendingCommit_.has_value(); }
  bool readsHeld() const { return readsHeld_; }

 private:
  struct Waiting {
    TxRequestId id;
    bool blocking;
  };
  struct PendingRead {
    TxRequestId id;
    std::string schema;
    bool writers = false;
  };

  void Record(const TxRequest& request);
  // Steps 2 to 6 of a pass.
  void Serve();
  void CommitPending();
  // Starts waiting writes, last in first out, until one starts or none is left.
  void StartWaitingWrite();
  // Grants the waiting hold of reads once no read of another task of a held schema is open
  // on the central connection.
  void GrantWaitingHold();
  // True when a central read of `schema` asked for by another task than the write's waits.
  bool heldBack(const std::string& schema) const {
    return othersHeld() && heldSchemas_.contains(schema);
  }
  void ServeReads();
  // True when the central reads of tasks other than the write's wait (a hold is granted or
  // waits to be).
  bool othersHeld() const { return readsHeld_ || pendingHold_.has_value(); }

  TxEffects& effects_;
  bool blocking_ = false;
  std::vector<Waiting> waitingWrites_;  // a stack: the back is served first
  std::deque<PendingRead> pendingReads_;
  std::deque<PendingRead> slotWaitingReads_;
  int openReads_ = 0;
  // Of the open reads, those on the central connection that are not the write's own, by
  // schema (an entry only while above 0).
  std::map<std::string, int> othersCentralReads_;
  std::optional<TxRequestId> pendingCommit_;
  bool pendingRollBack_ = false;  // the pending close rolls the write back
  bool writeOpen_ = false;
  std::optional<TxRequestId> pendingHold_;  // a kHoldReads waiting for reads to close
  bool readsHeld_ = false;
  std::set<std::string> heldSchemas_;  // of the hold granted or waiting
};

}  // namespace quor::client_backend
