#pragma once

// The deadlock finder: a per-task guard that ends the process when a task asks for a store
// transaction that could only wait for itself.
//
// The store's transaction manager runs one write at a time and starts it only when no read
// is open, and commits only after every read has closed. A task that asks for a write while
// it holds a read would therefore wait for its own read forever; the finder turns that
// hang into an immediate, loud end of the process at the call that would hang.
//
// Rules (T is the calling task):
// - StartWriteTransaction, StartBlockingTransaction: T must hold no write, no read and no
//   blocking transaction (checked in that order).
// - StartReadTransaction: T must hold no read and no blocking transaction (in that order);
//   a read while holding a write is allowed (it runs inside the write).
// - Close*: T must hold one of that kind.
// So a task holds at most one write (or blocking transaction) and at most one read.

#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace quor::client_backend {

// The finder's operations; each is called on the task that opens or closes the
// transaction, before the request reaches the manager. A refusal does not return.
class DeadlockFinder {
 public:
  virtual ~DeadlockFinder() = default;
  virtual void CloseBlockingTransaction() = 0;
  virtual void CloseReadTransaction() = 0;
  virtual void CloseWriteTransaction() = 0;
  virtual void StartBlockingTransaction() = 0;
  virtual void StartReadTransaction() = 0;
  virtual void StartWriteTransaction() = 0;
};

// The finder in force in every store: three sets of task identities (the thread id), under
// one mutex. A refusal logs "critical: deadlock_finder <message>" naming the transaction
// the task already holds or does not own, and ends the process with exit status 1. Any
// thread may call any operation at the same time.
class RealDeadlockFinder final : public DeadlockFinder {
 public:
  RealDeadlockFinder() = default;
  RealDeadlockFinder(const RealDeadlockFinder&) = delete;
  RealDeadlockFinder& operator=(const RealDeadlockFinder&) = delete;

  void CloseBlockingTransaction() override;
  void CloseReadTransaction() override;
  void CloseWriteTransaction() override;
  void StartBlockingTransaction() override;
  void StartReadTransaction() override;
  void StartWriteTransaction() override;

 private:
  using TaskSet = std::set<std::thread::id>;
  void StartExclusive(TaskSet& into, const char* kind);
  void Close(TaskSet& from, const char* kind);

  std::mutex mu_;  // guards write_, blocking_ and read_
  TaskSet write_;
  TaskSet blocking_;
  TaskSet read_;
};

// A new RealDeadlockFinder.
std::shared_ptr<DeadlockFinder> NewDeadlockFinder();

}  // namespace quor::client_backend
