#pragma once

// The launcher: starts the newest of the main installation beside it and the downloaded
// updates below DataDir()/updates, with its own arguments, and waits for it. Everything it
// tells goes to DataDir()/kestivon_launcher.log; nothing to standard output, and standard
// error only when that log cannot be made. Single-threaded.

#include <optional>
#include <span>
#include <string>

namespace quor::launcher {

// The whole program. `args` are the arguments after the launcher's own name. Returns the
// exit status: 0 after a run whatever the started program's status; 1 when nothing was
// started because the own folder or the main installation's version could not be read;
// 2 when the data directory or the log file could not be made.
int Main(std::span<const char* const> args);

// Chooses the program to start and logs why: the newest update that is newer than the
// main installation and passes CheckStartableUpdate (others are logged as passed over),
// else the main program. nullopt (after logging the cause) when the own folder or the
// main installation's version cannot be read.
std::optional<std::string> getLatestKestivon();

// Runs `program` with `args` and waits for it; a failure to start it or a non-zero
// status is logged. Nothing is retried and no other program is tried.
void startKestivon(const std::string& program, std::span<const char* const> args);

}  // namespace quor::launcher
