#pragma once

// The secure-exchange handler of an open account (the other tasks: the dispatcher, the
// preference reactor in reactor.h, the long-poll notifier in notifier.h, the update check
// in updates/check.h).
//
// Until the directory exchange is built it is a stand-in with the life of the real task:
// it logs "debug: <name>: starts" and "debug: <name>: ends", ends on the object's halt or
// the notifier pause signal (logging which one closed), and does nothing that could change
// the store or reach the server.

#include "quorapp/client_backend/txmanager/notify_info.h"
#include "quorlib/chan/handover.h"
#include "quorlib/events/secure_exchange.h"

#include <memory>
#include <stop_token>

namespace quor::client_backend {
class ClientBackend;
}  // namespace quor::client_backend

namespace quor::quorapp {

// The secure-exchange handler, run on its own task: takes each exchange handed over on
// `exchanges` and logs its type ("debug: secureExchangeHandler: exchange of type %s"; the
// blob is never logged) until `halt` or `pause`.
void secureExchangeHandler(std::stop_token halt, std::stop_token pause,
                           Handover<events::EventPartSecureExchange>& exchanges);

}  // namespace quor::quorapp
