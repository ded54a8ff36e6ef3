#pragma once

// The debug lines of verification: written through the process-wide logger only when the
// environment variable DEBUG_VERIFY is exactly "1" (looked up at each line).

namespace quor::events {

// True when DEBUG_VERIFY is "1" right now.
bool DebugVerifyEnabled();
// Writes "debug: " and the formatted text when DebugVerifyEnabled().
void DebugVerifyf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quor::events
