#pragma once

// Sequencer: orders an account's change notices against what the account is doing.
//
// It sits between the account's store and its notification queue. The store hands every
// row batch and notice to the sequencer's input queue (registered with
// ClientBackend::RegisterNotificationChannel); the sequencer task passes them on to the
// notification queue, which the RPC front reads, with one exception: while a divert phase
// is open (a remote request or an account opening in progress), what arrives inside a
// notification phase (the long poll storing what it received) is held back, and released,
// in arrival order, when the divert phase ends. So the front end sees the consequences of
// its own call before the long poll's, and those of an opening only after it returned.
//
// Phases:
// - divert, StartDivert .. EndDivert: on/off, not counted; a second StartDivert changes
//   nothing and the first EndDivert releases everything held.
// - notification, StartNotification .. EndNotification: holds the sequencer's lock for the
//   whole phase. Items stay held after it ends, until EndDivert.
// - internal, StartInternal .. EndInternal: an operation's own store write; holds the lock,
//   sends nothing, so its rows are never held.
// Notification and internal phases exclude each other (and themselves) through the lock;
// StartDivert, EndDivert and Close wait for the phase holding it. The lock is not
// re-entrant: a task that holds a notification or internal phase and calls any operation
// but the matching End ends the process with a critical line; so does an End called by a
// task that does not hold that phase.
//
// An item is judged by the phases in force when the sequencer task takes it from its input
// queue; the store queues a write's batch before its Close returns, so a notification
// phase holds exactly what its writes stored. Prefer the guards of phases.h to calling the
// Start and End operations by hand.
//
// Every operation may be called from any task.

#include <memory>

#include "quorapp/client_backend/txmanager/notify_info.h"

namespace quor::seq {

class Sequencer {
 public:
  virtual ~Sequencer() = default;

  // Closes the input queue; the task passes on what is queued and ends. Items still held
  // then are dropped. Later items sent to the input queue are refused by the queue.
  virtual void Close() = 0;
  virtual void EndDivert() = 0;
  virtual void EndInternal() = 0;
  virtual void EndNotification() = 0;
  virtual void StartDivert() = 0;
  virtual void StartInternal() = 0;
  virtual void StartNotification() = 0;
};

// The input queue's capacity.
inline constexpr size_t kSequencerQueueCapacity = 1024;

// What NewSequencer returns: the sequencer, and the send side of its input queue (capacity
// 1024), which the caller registers with the store.
struct NewSequencerResult {
  std::shared_ptr<Sequencer> sequencer;
  std::shared_ptr<client_backend::NotificationQueue> input;
};

// Starts the sequencer task ("sequencer") over a new input queue, passing items on to `out`
// (which the sequencer never closes; sends wait while it is full). The sequencer owns its
// task: destroying it closes the input queue, passes on what still fits into `out`
// without waiting, and joins the task.
NewSequencerResult NewSequencer(std::shared_ptr<client_backend::NotificationQueue> out);

}  // namespace quor::seq
