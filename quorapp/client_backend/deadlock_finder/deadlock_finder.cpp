/*
 * Keeps, per thread id, which kinds of transaction are open, and refuses an operation that breaks
 * the rules. The public operations pass their own set to StartExclusive or Close, while a read
 * start has checks of its own. Check and update happen under one hold of mu_, and a refusal leaves
 * the sets unchanged.
 */
#include "quorapp/client_backend/deadlock_finder/deadlock_finder.h"

#include "quorlib/quorlog/log.h"

namespace quor::client_backend {
namespace {

// The message is a format whose single %s takes the kind. Callers rely on this not returning:
// nothing after a refused check stops the insert.
[[noreturn]] void Refuse(const char* message, const char* kind) {
  static quorlog::StdoutTagLogger log("deadlock_finder");
  log.Critical(message, kind);
}

}  // namespace

void RealDeadlockFinder::StartExclusive(TaskSet& into, const char* kind) {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard lock(mu_);
  if (write_.contains(me))
    Refuse("Deadlock: %s transaction requested by a task that already holds a write transaction",
           kind);
  // Tested after write_, so a task holding both is told of the write.
  if (read_.contains(me))
    Refuse("Deadlock: %s transaction requested by a task that already holds a read transaction",
           kind);
  if (blocking_.contains(me))
    Refuse("Deadlock: %s transaction requested by a task that already holds a blocking transaction",
           kind);
  into.insert(me);
}

void RealDeadlockFinder::Close(TaskSet& from, const char* kind) {
  std::lock_guard lock(mu_);
  // Erase returns 0 when the id is absent, so one lookup both tests and removes.
  if (from.erase(std::this_thread::get_id()) == 0) {
    Refuse("Deadlock finder: closing a %s transaction that this task does not own", kind);
  }
}

void RealDeadlockFinder::StartWriteTransaction() { StartExclusive(write_, "write"); }
void RealDeadlockFinder::StartBlockingTransaction() { StartExclusive(blocking_, "blocking"); }

void RealDeadlockFinder::StartReadTransaction() {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard lock(mu_);
  // write_ is deliberately not tested here, which lets a read open inside the task's own write.
  if (read_.contains(me))
    Refuse("Deadlock: %s transaction requested by a task that already holds a read transaction",
           "read");
  if (blocking_.contains(me))
    Refuse("Deadlock: %s transaction requested by a task that already holds a blocking transaction",
           "read");
  read_.insert(me);
}

void RealDeadlockFinder::CloseWriteTransaction() { Close(write_, "write"); }
void RealDeadlockFinder::CloseReadTransaction() { Close(read_, "read"); }
void RealDeadlockFinder::CloseBlockingTransaction() { Close(blocking_, "blocking"); }

std::shared_ptr<DeadlockFinder> NewDeadlockFinder() {
  return std::make_shared<RealDeadlockFinder>();
}

}  // namespace quor::client_backend
