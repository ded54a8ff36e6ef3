#pragma once

// The test clock of the process: when FAKETIME_DECREMENT_FILE names a file, every read of
// the process clock reads that file and goes back by the duration it holds.

#include "quorlib/quortime/quortime.h"

#include <string>

namespace quor::quorapp {

// The clock that reads `path` on every call: the current time minus the duration the whole
// file holds (quortime::ParseDuration, nothing trimmed). A read failure logs "Faketime:
// ReadFile failed: %s", a parse failure "Faketime: ParseDuration failed: %s", and both give
// the real time; a success logs "Faketime: Decementing by %s".
quortime::Clock FaketimeClock(std::string path);

// Installs FaketimeClock for the process when FAKETIME_DECREMENT_FILE is set and not empty
// (logs "debug: setFaketime Setting Faketime-file to \"<path>\""); otherwise logs "debug:
// setFaketime No change to system time" and leaves the clock alone.
void setFaketime();

}  // namespace quor::quorapp
