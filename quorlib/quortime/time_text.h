#pragma once

// Instants as notice texts write them: local date and time with the fraction of the second
// (trailing zeros dropped, no point for a whole second), the numeric zone offset and the
// zone abbreviation: "2016-10-05 14:03:22.123456 +0200 CEST". The zero time is written in
// UTC: "0001-01-01 00:00:00 +0000 UTC".

#include "quorlib/quortime/quortime.h"

#include <string>

namespace quor::quortime {

// The text of `t` as described above, in the process's local zone. Never fails.
std::string TimeString(Time t);

}  // namespace quor::quortime
