#pragma once

// EventBucket: an ordered list of events, the unit of server replies and of store batches.

#include "quorlib/events/event.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <vector>

namespace quor::events {

class EventBucket : public std::vector<Event> {
 public:
  using std::vector<Event>::vector;

  // The canonical array whose parts are the serialized events, in order; an empty bucket
  // gives the single byte 00.
  Bytes Marshal() const;
  // Drops, in place, every event whose Hash equals the Hash of an earlier one (equally
  // empty hashes included); order is kept, and nothing moves when nothing is dropped.
  void Dedup();
};

// Splits `data` as a canonical array and parses each part as one event, in order, binding
// `backend` to each. The first failure is returned unchanged and no events.
Result<EventBucket> UnmarshalEventBucket(BytesView data, Backend* backend);

}  // namespace quor::events
