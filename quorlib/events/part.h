#pragma once

// EventPartMain: the contract of every kind's main part, and the parser type by which the
// kind table makes one from received parts.
//
// A main part holds the kind's fields. Its main parts (partsAsByteArrays) are hashed and, for
// signed kinds, signed; its auxiliary parts (the fields of its `Auxiliary` group) travel with
// the event but are neither hashed nor signed. Once a main part has been placed in an Event
// it is shared by every copy of that event and is not changed again; it may be read from
// several threads at once.

#include "quorlib/events/categories.h"
#include "quorlib/events/fields.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quor::events {

class Event;

class EventPartMain : public std::enable_shared_from_this<EventPartMain> {
 public:
  virtual ~EventPartMain() = default;

  // Slot 1: the auxiliary parts, the fields of the `Auxiliary` group in declaration order.
  // Kinds without such a group keep the default, the empty list.
  virtual std::vector<Bytes> auxiliaryAsByteArrays() const { return {}; }
  // Slot 2: fills the `Auxiliary` group from the auxiliary parts, in the same order; fails
  // with ErrDeserializerPaniced when they are too few or malformed. Kinds without a group
  // keep the default, which ignores the parts. Called only while the part is being built.
  virtual Result<void> deserializeAuxiliary(std::span<const BytesView> parts) { return Ok(); }
  // Slot 3: the kind name, e.g. "EventPartDevice".
  virtual std::string_view eventType() const = 0;
  // Slot 4: the main parts, the fields outside `Auxiliary` in declaration order.
  virtual std::vector<Bytes> partsAsByteArrays() const = 0;
  // Slot 5: the kind's rules in their fixed order; the first failure is returned. `event` is
  // the (unwrapped) event this part belongs to, with its header, footer and Backend.
  virtual Result<void> verify(const Event& event) const = 0;

  // Optional capability: the message category under which this kind travels wrapped as a
  // message (retention policies 10001, deletions 10002). nullopt for every other kind.
  virtual std::optional<MessageCategory> encapsulateAsMessageCategory() const {
    return std::nullopt;
  }
  // Optional capability: true for a part that unwraps to another (a wrapping message);
  // where it is false, decapsulateMainPart is the part itself.
  virtual bool canDecapsulate() const { return false; }
  // The main part this one stands for: the wrapped kind for a wrapping message, otherwise
  // this part itself. Computed at most once and kept (value or error); later and concurrent
  // calls get the same result. Parts without the capability return themselves.
  virtual Result<std::shared_ptr<const EventPartMain>> decapsulateMainPart() const {
    return shared_from_this();
  }
};

// A kind's parser (`new` followed by the kind name): given exactly the event's main parts,
// a new main part with its fields filled in declaration order. Parts beyond the kind's
// fields are ignored. A malformed list fails with ErrDeserializerPaniced.
using EventPartNewFunc = Result<std::shared_ptr<EventPartMain>> (*)(std::span<const BytesView>);

// The common body of parsers: makes a T, lets `fill(T&, PartReader&)` read its fields in
// order, and fails with ErrDeserializerPaniced when any read did.
template <class T, class Fill>
Result<std::shared_ptr<EventPartMain>> ParseMainPart(std::span<const BytesView> parts, Fill fill) {
  auto part = std::make_shared<T>();
  PartReader r(parts);
  fill(*part, r);
  QUOR_TRY(r.Done());
  return std::shared_ptr<EventPartMain>(std::move(part));
}

}  // namespace quor::events
