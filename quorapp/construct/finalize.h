#pragma once

// The last step of every construction function. Internal to construct.

#include "quorlib/events/backend.h"
#include "quorlib/events/event.h"
#include "quorlib/quorerr/error.h"

namespace quor::construct {

// `event` finalized through `backend`; its signing failure as "Finalize failed: %s".
inline Result<events::Event> Finalized(events::Event event, events::Backend& backend) {
  QUOR_TRY_WRAP("Finalize", event.Finalize(&backend));
  return event;
}

}  // namespace quor::construct
