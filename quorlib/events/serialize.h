#pragma once

// Reading serialized events. Parsing received bytes never ends the process: every
// structural fault is an error.

#include "quorlib/events/event.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <span>
#include <vector>

namespace quor::events {

// Parses one serialized event and binds `backend` to it (may be null). Errors: the
// canonical-array errors, "Event not found: %s", "SScanf problem", "Deserializer paniced".
Result<Event> DeserializeEvent(BytesView data, Backend* backend);

// The same from the already split parts. Parts are copied; they need not outlive the call.
Result<Event> DeserializeEventFromArrays(std::span<const BytesView> parts, Backend* backend);
Result<Event> DeserializeEventFromArrays(const std::vector<Bytes>& parts, Backend* backend);

}  // namespace quor::events
