#pragma once

// The wire form of an event: the kind name, main parts and auxiliary parts that are signed,
// hashed and serialized. For kinds that travel wrapped (retention policies, deletions) it is
// the wrapping message; for all others the event's own main part. Internal to events.

#include "quorlib/events/event.h"
#include "quorlib/util/bytes.h"

#include <string_view>
#include <vector>

namespace quor::events {

struct WireForm {
  std::string_view kind;
  std::vector<Bytes> main;
  std::vector<Bytes> aux;  // filled only when asked for
};

// The wire form of `event`; the auxiliary parts only when `with_aux`.
WireForm MakeWireForm(const Event& event, bool with_aux);

// The canonical array of `event`'s signed parts followed by `last` (for the event hash, its
// signature): what JoinStringToBeSigned makes of PartsAsByteArrays() with `last` added,
// without copying the event's fields into parts first.
Bytes JoinSignedPartsAnd(const Event& event, BytesView last);

}  // namespace quor::events
