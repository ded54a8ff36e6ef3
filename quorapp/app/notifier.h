#pragma once

// The long-poll notifier of an open account: asks the server again and again for what
// happened since the stored sync delta, stores each reply's events (messages last) and its
// non-event entries with the new delta, acknowledges the reply once all of that has
// committed, hands secure-exchange events to the exchange handler instead of storing them,
// runs message retention when the server announces a new day, and tells the front end how
// the sync stands through notices on the store's fan-out.
//
// One task per open account, started at the opening and again at every Resume; it ends on
// the object's halt, on the notifier pause signal, or when the server says "This device is
// deauthorized", with the notice {4, "notifier stop"}. Every wait runs on the given clock.
// An error that comes again unchanged, round after round, is handed to the front end once,
// until a reply has been taken. Each reply whose events the store refused, and each one
// whose events it stored, is noted in the account's StoreRefusals, which a send meeting 409
// reads.
// Its server traffic goes through the transporter's background queue only.

#include "quorapp/app/store_refusals.h"
#include "quorapp/updates/check.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/dispatch/dispatcher.h"
#include "quorapp/quorapphttp/transport/transporter.h"
#include "quorapp/seq/sequencer.h"
#include "quorapp/types/http_response.h"
#include "quorlib/chan/clock.h"
#include "quorlib/chan/handover.h"
#include "quorlib/events/container/container.h"
#include "quorlib/events/secure_exchange.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/quorerr/store_event_error.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace quor::quorapp {

using ForceUpdateCheck = updates::ForceUpdateCheck;

// The wait after an error, and the longest cycle after which the last-sync time is still
// refreshed; the sync counts as stale when it is older than kStaleAfter.
inline constexpr std::chrono::seconds kNotifierErrorWait{3};
inline constexpr std::chrono::seconds kRefreshCycleLimit{120};
inline constexpr std::chrono::seconds kStaleAfter{90};
// The longest wait a 503 reply's "Retry-After" gives; longer values wait this long (as the
// dispatcher caps them), so that no value overflows the clock.
inline constexpr std::chrono::seconds kNotifierMaxRetryAfter{100'000'000};

// What the task is given when it starts.
struct NotifierInputs {
  std::shared_ptr<dispatch::Dispatcher> dispatcher;  // the retention pass's listings
  std::stop_token halt;
  std::stop_token pause;  // the notifier pause signal of this start
  // The update checker's forced-check hand-over and whether automatic updates are on.
  Handover<ForceUpdateCheck>* forceUpdateCheck = nullptr;
  std::function<bool()> updatesEnabled;
  transport::Transporter* transporter = nullptr;
  std::shared_ptr<client_backend::ClientBackend> backend;
  std::shared_ptr<seq::Sequencer> sequencer;
  std::shared_ptr<Handover<events::EventPartSecureExchange>> exchanges;
  std::shared_ptr<Clock> clock;
  // Where the refusals of the store and the stored replies are noted; may be null.
  std::shared_ptr<StoreRefusals> refusals;
};

// The task body. Returns when the loop ends (after the stop notice).
void pollNotifier(NotifierInputs in);

// What handling one 200 reply gave: whether it changed a non-empty delta, or its error
// (with the store's report when the container store failed on an event).
struct NotificationOutcome {
  bool changed = false;
  bool deltaWritten = false;  // the new delta (and the entries) committed
  std::optional<Error> err;
  std::optional<quorerr::StoreEventError> storeError;
};

// Handles one 200 reply (`sent_delta` is the delta its poll carried). The acknowledgement
// is sent only after the container and the write of the new delta and the entries have
// committed; a failed commit is the reply's error and nothing is acknowledged. The store's
// refusal of the events is noted in `in.refusals` (when set), and their commit clears a
// standing refusal; a failure after that commit is no refusal, as the store holds every
// event the reply brought. A reply with an Ack-Token and no Delta header stores and
// acknowledges nothing and fails with "poll reply without Delta header".
NotificationOutcome processNotificationResponse(const NotifierInputs& in,
                                                apptypes::HTTPResponse& reply,
                                                BytesView sent_delta);

// Puts the messages of `bucket` after its other events, each group in its order. A long
// reply is mostly messages: each event moves at most once, and none when the order is
// right already.
void messagesLast(std::vector<events::Event>& bucket);

// Applies the non-event entries of `c` in the caller's write `tx`, handing each entry's
// notice to the fan-out as soon as it is applied. The first failure is returned.
Result<void> handleNonEventsNotifications(client_backend::ClientBackend& backend,
                                          const container::Container& c,
                                          client_backend::WriteTx& tx);

// The retention pass: every channel of every organisation the local account belongs to
// gets its retention policy applied. The first failure ends the pass and is returned.
Result<void> processMessageRetention(dispatch::Dispatcher& dispatcher,
                                     client_backend::ClientBackend& backend,
                                     std::stop_token halt);

}  // namespace quor::quorapp
