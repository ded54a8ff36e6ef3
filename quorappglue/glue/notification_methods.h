#pragma once

// "WaitForNotification": the reading of a session's notification queue, also the reading
// step of the "/notify" stream (notify.h).

#include "quorappglue/glue/method_table.h"
#include "quorappglue/glue/session_registry.h"

#include <array>
#include <optional>
#include <stop_token>

namespace quor::glue {

// One item taken from a session's queue, with what it becomes for the front end.
struct TakenNotification {
  quorapp::NotifyChan queue;  // where the item came from
  client_backend::Notification item;
  Result<nlohmann::ordered_json> converted;  // ConvertNotification of the item

  // Returns the item to the head of its queue, for the next reader: its delivery failed.
  void PutBack() { queue->PutBack(std::move(item)); }
};

// Waits for the session's queue (until one is stored) and for its next item, and converts
// it. nullopt when `stop` is requested first.
std::optional<TakenNotification> TakeNotification(SessionRegistry& registry,
                                                  const Session& session,
                                                  std::stop_token stop);

// "WaitForNotification": {"SessionID"}. Result: a Change object for a notice, an array of
// them (or null) for a row batch. Errors: the session check; an error item's own error;
// "Unknown notification type: ..." for an item that is not a notification. When the call's
// client hangs up while the call waits, the wait ends at once and the call fails with
// "WaitForNotification: the client has gone"; when it has gone by the time an item is
// taken, the item goes back to the head of the queue and the call fails the same way.
struct WaitForNotificationArgs {
  int64_t SessionID = 0;

  static auto Fields() {
    return std::array{Field<&WaitForNotificationArgs::SessionID>("SessionID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

void AddNotificationMethods(MethodTable& table);

}  // namespace quor::glue
