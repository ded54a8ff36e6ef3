#include "quorapp/client_backend/txmanager/tx_scheduler.h"

#include "quorlib/quorlog/log.h"

namespace quor::client_backend {

bool TxScheduler::Handle(const TxRequest& request) {
  if (request.type == TxRequestType::kQuit) {
    quorlog::Log("debug: Closing transaction manager");
    return false;
  }
  Record(request);
  Serve();
  return true;
}

bool TxScheduler::readOnlyPass(const TxRequest& r) const {
  // What a pass does besides serving reads: the pending commit once no read is open, the
  // newest waiting write once no read is open and none is open. Between passes neither is
  // due (the pass that made it due ran it), so only a close of the last open read can make
  // one due; a close that frees a slot for a waiting read also leaves it to the manager.
  switch (r.type) {
    case TxRequestType::kStartRead:
      return true;
    case TxRequestType::kCloseRead:
      if (!slotWaitingReads_.empty()) return false;
      if (openReads_ != 1 || blocking_) return true;
      return !pendingCommit_ && (writeOpen_ || waitingWrites_.empty());
    default:
      return false;
  }
}

bool TxScheduler::closerPass(const TxRequest& r) const {
  return r.type == TxRequestType::kCloseWrite && writeOpen_ && !pendingCommit_ && !blocking_ &&
         openReads_ == 0 && pendingReads_.empty() && slotWaitingReads_.empty() &&
         waitingWrites_.empty();
}

void TxScheduler::Record(const TxRequest& r) {
  switch (r.type) {
    case TxRequestType::kStartWrite:
    case TxRequestType::kStartBlocking:
      waitingWrites_.push_back({r.id, r.type == TxRequestType::kStartBlocking});
      break;
    case TxRequestType::kStartRead:
      pendingReads_.push_back({r.id, r.schema, r.writers});
      break;
    case TxRequestType::kCloseWrite:
      // The handles and the deadlock finder allow one close per open write; anything else
      // is answered here rather than corrupting the state.
      if (!writeOpen_ || pendingCommit_) {
        effects_.ReplyClose(r.id, Fail("WriteTx.Close() Transaction was not open"));
        break;
      }
      pendingCommit_ = r.id;
      pendingRollBack_ = r.rollBack;
      break;
    case TxRequestType::kCloseBlocking:
      if (!blocking_) {
        effects_.ReplyClose(r.id, Fail("WriteTx.Close() Transaction was not open"));
        break;
      }
      blocking_ = false;
      effects_.BlockingEnded();
      effects_.ReplyClose(r.id, Ok());
      break;
    case TxRequestType::kCloseRead: {
      if (openReads_ == 0) {
        effects_.ReplyClose(r.id, Fail("ReadTx.Close() no read transaction is open"));
        break;
      }
      --openReads_;
      if (r.conn == DbConn::kCentral && !r.writers) {
        if (auto it = othersCentralReads_.find(r.schema);
            it != othersCentralReads_.end() && --it->second == 0)
          othersCentralReads_.erase(it);
      }
      Result<void> result = Ok();
      if (r.conn == DbConn::kMemory) result = effects_.CloseMemoryRead(r.schema);
      effects_.ReplyClose(r.id, std::move(result));
      if (!slotWaitingReads_.empty()) {
        pendingReads_.push_back(std::move(slotWaitingReads_.front()));
        slotWaitingReads_.pop_front();
      }
      break;
    }
    case TxRequestType::kHoldReads:
      // Only the open write holds reads back, once at a time; its close ends the hold.
      if (!writeOpen_ || pendingCommit_ || othersHeld()) {
        effects_.ReplyClose(r.id, Fail("reads cannot be held: no write is open to hold them"));
        break;
      }
      pendingHold_ = r.id;
      heldSchemas_ = std::set<std::string>(r.held.begin(), r.held.end());
      break;
    case TxRequestType::kReleaseReads:
      if (!readsHeld_) {
        effects_.ReplyClose(r.id, Fail("reads cannot be released: none are held"));
        break;
      }
      readsHeld_ = false;
      heldSchemas_.clear();
      effects_.ReplyClose(r.id, Ok());
      break;
    case TxRequestType::kQuit:
      break;
  }
}

void TxScheduler::Serve() {
  if (blocking_) return;
  if (pendingCommit_) {
    if (openReads_ > 0) return;
    CommitPending();
  }
  if (!writeOpen_ && !waitingWrites_.empty()) {
    // Pending reads wait until the waiting write has begun.
    if (openReads_ > 0) return;
    StartWaitingWrite();
  }
  GrantWaitingHold();
  ServeReads();
}

void TxScheduler::GrantWaitingHold() {
  if (!pendingHold_) return;
  for (const std::string& schema : heldSchemas_) {
    if (othersCentralReads_.contains(schema)) return;
  }
  readsHeld_ = true;
  effects_.GrantHold(*pendingHold_);
  pendingHold_.reset();
}

void TxScheduler::CommitPending() {
  const TxRequestId closer = *pendingCommit_;
  pendingCommit_.reset();
  writeOpen_ = false;
  // Whatever the write held back runs once it has ended.
  readsHeld_ = false;
  heldSchemas_.clear();
  if (pendingHold_) {
    effects_.ReplyClose(*pendingHold_, Fail("reads cannot be held: no write is open to hold them"));
    pendingHold_.reset();
  }
  effects_.WriteEnded();
  if (pendingRollBack_) {
    pendingRollBack_ = false;
    if (effects_.InTransaction()) {
      if (auto rolled = effects_.Rollback(); !rolled) {
        quorlog::Logf("error: ROLLBACK of a failed write failed: %s", rolled.error().c_str());
      }
    }
    effects_.DiscardRowBatch();
    effects_.ReplyClose(closer, Fail("the write failed: rolled back"));
    return;
  }
  Result<void> committed = effects_.Commit();
  if (committed) {
    // The batch first: when the closer hears of its commit, its rows are in every
    // registered queue, ahead of anything the closer does next (the sequencer relies on
    // this to hold back the last batch of a notification phase).
    effects_.SendRowBatch();
    effects_.ReplyClose(closer, Ok());
    return;
  }
  // Nothing of this write is committed: leave the connection in autocommit mode for the
  // next write, and send no rows.
  if (effects_.InTransaction()) {
    if (auto rolled = effects_.Rollback(); !rolled) {
      quorlog::Logf("error: ROLLBACK after a failed COMMIT failed: %s", rolled.error().c_str());
    }
  }
  effects_.DiscardRowBatch();
  effects_.ReplyClose(closer, std::move(committed));
}

void TxScheduler::StartWaitingWrite() {
  while (!waitingWrites_.empty()) {
    const Waiting w = waitingWrites_.back();
    waitingWrites_.pop_back();
    if (w.blocking) {
      blocking_ = true;
      effects_.GrantBlocking(w.id);
      return;
    }
    if (auto setup = effects_.RunSetup(w.id); !setup) {
      effects_.Refuse(w.id, setup.error());
      continue;
    }
    if (auto begun = effects_.Begin(); !begun) {
      effects_.Refuse(w.id, begun.error());
      continue;
    }
    writeOpen_ = true;
    effects_.GrantWrite(w.id);
    return;
  }
}

void TxScheduler::ServeReads() {
  std::deque<PendingRead> reads;
  reads.swap(pendingReads_);
  for (PendingRead& read : reads) {
    if (read.schema.empty() || effects_.AttachedCentrally(read.schema)) {
      if (!read.writers && heldBack(read.schema)) {
        pendingReads_.push_back(std::move(read));  // until the hold ends
        continue;
      }
      ++openReads_;
      if (!read.writers) ++othersCentralReads_[read.schema];
      effects_.GrantRead(read.id, DbConn::kCentral);
      continue;
    }
    Result<MemoryRead> answer = effects_.OpenMemoryRead(read.schema);
    if (!answer) {
      effects_.Refuse(read.id, answer.error());
    } else if (*answer == MemoryRead::kWait) {
      slotWaitingReads_.push_back(std::move(read));
    } else {
      ++openReads_;
      effects_.GrantRead(read.id, DbConn::kMemory);
    }
  }
}

}  // namespace quor::client_backend
