#pragma once

// Durations as log lines write them: "10s", "1m30s", "1h0m0s", "1.5s", "250ms", "3µs",
// "0s". The largest unit first, hours and minutes as whole numbers, seconds with as many
// decimals as they need (none for whole seconds); below one second a single unit (ms, µs,
// ns) with its decimals. A negative duration gets a leading "-".

#include "quorlib/quorerr/error.h"

#include <chrono>
#include <string>
#include <string_view>

namespace quor::quortime {

// The text of `d` as described above. Never fails.
std::string DurationString(std::chrono::nanoseconds d);

// Parses a duration as configuration and test files write it: an optional sign, then one
// or more decimal numbers, each with an optional fraction and a unit: ns, us, ms, s, m or h
// ("90s", "1h30m", "-1.5h", "300ms"); "0" alone is zero. Nothing is trimmed: a blank or a
// line end anywhere fails. Errors: "time: invalid duration \"<text>\"", "time: missing
// unit in duration \"<text>\"", "time: unknown unit \"<unit>\" in duration \"<text>\"";
// a value beyond the range of int64 nanoseconds is invalid.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace quor::quortime
