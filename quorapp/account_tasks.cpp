/*
 * Runs the loop that takes secure exchanges from a handover and logs the type of each. One
 * blocking wait covers the handover and both stop tokens, so a stop also ends an idle loop.
 */
#include "quorapp/account_tasks.h"

#include "quorapp/app_impl.h"
#include "quorlib/quorlog/log.h"

#include <atomic>

namespace quor::quorapp {

namespace {

// Logs why a task waiting for halt or pause ended.
void LogStop(const char* name, const std::stop_token& halt) {
  // Only halt is looked at, so halt is named when both tokens are stopped.
  quorlog::Logf("debug: %s: %s closed", name, halt.stop_requested() ? "haltChan" : "pauseChan");
}

}  // namespace

void secureExchangeHandler(std::stop_token halt, std::stop_token pause,
                           Handover<events::EventPartSecureExchange>& exchanges) {
  constexpr const char* kName = "secureExchangeHandler";
  quorlog::Logf("debug: %s: starts", kName);
  while (true) {
    Received<events::EventPartSecureExchange> r = exchanges.ReceiveOrWake({halt, pause});
    if (r.woke != Woke::kValue) break;
    quorlog::Logf("debug: %s: exchange of type %s", kName, r.value->Type.c_str());
  }
  LogStop(kName, halt);
  quorlog::Logf("debug: %s: ends", kName);
}

}  // namespace quor::quorapp
