#pragma once

// Guards for the sequencer's phases: each starts its phase when made and ends it when it
// goes, so every way out of a scope ends the phase.
//
//   {
//     seq::InternalPhase internal(*sequencer);
//     QUOR_TRY(backend.StoreEventBucket(bucket));
//   }  // EndInternal, also on the early return

#include "quorapp/seq/sequencer.h"

namespace quor::seq {

// StartDivert .. EndDivert. Holds no lock: other phases may start inside it.
class DivertPhase {
 public:
  explicit DivertPhase(Sequencer& s) : s_(s) { s_.StartDivert(); }
  ~DivertPhase() { s_.EndDivert(); }
  DivertPhase(const DivertPhase&) = delete;
  DivertPhase& operator=(const DivertPhase&) = delete;

 private:
  Sequencer& s_;
};

// StartNotification .. EndNotification. Holds the sequencer's lock: the task that makes it
// calls nothing else of the sequencer until it goes.
class NotificationPhase {
 public:
  explicit NotificationPhase(Sequencer& s) : s_(s) { s_.StartNotification(); }
  ~NotificationPhase() { s_.EndNotification(); }
  NotificationPhase(const NotificationPhase&) = delete;
  NotificationPhase& operator=(const NotificationPhase&) = delete;

 private:
  Sequencer& s_;
};

// StartInternal .. EndInternal. Holds the sequencer's lock, as NotificationPhase does.
class InternalPhase {
 public:
  explicit InternalPhase(Sequencer& s) : s_(s) { s_.StartInternal(); }
  ~InternalPhase() { s_.EndInternal(); }
  InternalPhase(const InternalPhase&) = delete;
  InternalPhase& operator=(const InternalPhase&) = delete;

 private:
  Sequencer& s_;
};

}  // namespace quor::seq
