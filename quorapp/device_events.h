#pragma once

// What device creation and device-to-device provisioning share when they store the events
// of the server's replies in the new store.

#include "quorapp/client_backend/client_backend.h"
#include "quorlib/events/bucket.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <string>

namespace quor::quorapp {

// Stores in `tx` the built-in server event of `server` ("tx.StoreEvent failed: %s"), then the
// events of `bucket` in order, each logged as "Storing event % x" with its hash ("#%d
// tx.StoreEvent failed: %s", the zero-based place). A device event is stored only when its
// hash is `own`: the store makes the first device event it takes the local device, and that
// must be the new device, never another device of the account the server sent along.
Result<void> StoreReplyEvents(client_backend::ClientBackend& store, client_backend::WriteTx& tx,
                              const std::string& server, const events::EventBucket& bucket,
                              BytesView own);

}  // namespace quor::quorapp
