#pragma once

// Canceler: the cancel registry of one transfer manager. A cancel request of the front end
// reaches, through it, the worker that transfers that attachment; a cancel of a transfer
// that no worker has taken yet is remembered until a worker takes it.
//
// Per attachment id the registry is idle, cancel pending (cancelled while no transfer of it
// was registered), registered, or registered and cancelled. The registry lives as long as
// its manager and is never saved.

#include "quorlib/util/bytes.h"

#include <cstdint>
#include <memory>
#include <stop_token>
#include <utility>

namespace quor::cancel {

// The cancel event of one registered transfer: what its worker holds and tests before each
// chunk. It stays valid, and keeps its state, after the registry has cleared the transfer.
// Copies see the same signal. The absent event (default-constructed) never reports set.
class Event {
 public:
  Event() = default;
  explicit Event(std::stop_token token) : token_(std::move(token)) {}

  // True once the transfer has been cancelled. Takes no lock and never waits; may be called
  // from any thread while another cancels.
  bool IsSet() const { return token_.stop_requested(); }
  // The signal as a stop token, for waits that should also end on a cancel.
  const std::stop_token& Token() const { return token_; }

 private:
  std::stop_token token_;
};

enum class AddResult : int8_t {
  // A new, unset Event comes with it.
  kRegistered = 1,
  // The id was cancelled before the worker took it: skip it. The Event is absent.
  kAlreadyCancelled = 2,
};

// Ids are attachment ids, compared byte for byte. No operation fails. All may be called from
// any thread at the same time; each runs under one short-held lock.
class Canceler {
 public:
  virtual ~Canceler() = default;

  // Called by a worker when it takes a transfer, before its first chunk. If the id is
  // cancel pending, it becomes idle and the result is kAlreadyCancelled with the absent
  // event. Otherwise a new unset signal is registered for it (replacing one of the same id)
  // and its Event returned with kRegistered.
  virtual std::pair<Event, AddResult> AddAttachment(BytesView id) = 0;

  // Called by the cancel operations. A registered transfer's signal is set (once; setting
  // it again changes nothing); an id without registration becomes cancel pending.
  virtual void Cancel(BytesView id) = 0;

  // Called by the worker when it leaves the transfer, whatever the outcome: forgets the
  // registration without setting its signal; an Event already handed out keeps its state.
  // An id without registration (idle or cancel pending) is left as it is.
  virtual void ClearAttachment(BytesView id) = 0;
};

// A new, empty registry.
std::shared_ptr<Canceler> NewCanceler();

}  // namespace quor::cancel
