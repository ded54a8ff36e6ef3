#pragma once

// The background tasks of an open account besides the dispatcher, the preference reactor
// (reactor.h) and the long-poll notifier (notifier.h): the update check and the
// secure-exchange handler.
//
// Until their subsystems are built they are stand-ins with the life of the real tasks:
// each logs "debug: <name>: starts" and "debug: <name>: ends", ends on the object's halt
// (the exchange handler also on the notifier pause signal, logging which one closed), and
// does nothing that could change the store or reach the server.

#include "quorapp/client_backend/txmanager/notify_info.h"
#include "quorlib/chan/handover.h"
#include "quorlib/events/secure_exchange.h"

#include <memory>
#include <stop_token>

namespace quor::client_backend {
class ClientBackend;
}  // namespace quor::client_backend

namespace quor::quorapp {

struct ForceUpdateCheck;

// The update check: update checking is not configured in this build, so it logs "debug:
// CheckForUpdates: auto-updates feature disabled", starts nothing and leaves
// AutoUpdatesEnabled false. Returns at once.
void CheckForUpdates(std::stop_token halt, Handover<ForceUpdateCheck>& force,
                     std::shared_ptr<client_backend::ClientBackend> backend);

// The secure-exchange handler, run on its own task: takes each exchange handed over on
// `exchanges` and logs its type ("debug: secureExchangeHandler: exchange of type %s"; the
// blob is never logged) until `halt` or `pause`.
void secureExchangeHandler(std::stop_token halt, std::stop_token pause,
                           Handover<events::EventPartSecureExchange>& exchanges);

}  // namespace quor::quorapp
