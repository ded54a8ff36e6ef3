#pragma once

// Durations as log lines write them: "10s", "1m30s", "1h0m0s", "1.5s", "250ms", "3µs",
// "0s". The largest unit first, hours and minutes as whole numbers, seconds with as many
// decimals as they need (none for whole seconds); below one second a single unit (ms, µs,
// ns) with its decimals. A negative duration gets a leading "-".

#include <chrono>
#include <string>

namespace quor::quortime {

// The text of `d` as described above. Never fails.
std::string DurationString(std::chrono::nanoseconds d);

}  // namespace quor::quortime
