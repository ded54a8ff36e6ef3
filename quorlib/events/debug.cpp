/*
 * Turns printf-style verification messages into single log entries, consulting the environment
 * switch anew for each one.
 */
#include "quorlib/events/debug.h"

#include "quorlib/quorerr/error.h"
#include "quorlib/quorlog/log.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quor::events {

bool DebugVerifyEnabled() {
  const char* v = std::getenv("DEBUG_VERIFY");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

void DebugVerifyf(const char* format, ...) {
  // Leaving here skips the formatting, but the caller has already evaluated the arguments.
  if (!DebugVerifyEnabled()) return;
  va_list args;
  va_start(args, format);
  std::string text = Vsprintf(format, args);
  va_end(args);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  quorlog::Log("debug: " + text);
}

}  // namespace quor::events
