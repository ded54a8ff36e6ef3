#pragma once

// What the launcher needs of the operating system. One implementation per platform
// (platform_linux.cpp); the rest of the launcher is the same everywhere.

#include <span>
#include <string>

#include "quorlib/quorerr/error.h"

namespace quor::launcher {

// The folder of the running program, with links resolved, so that a launcher reached
// through a link finds its real installation.
Result<std::string> OwnFolder();

// Creates `dir` and its missing parents with `mode`. It is not an error if `dir` is
// already a directory. The error names the element that could not be made and why.
Result<void> MakeDirs(const std::string& dir, unsigned mode);

// Opens `path` for reading and appending, creating it with mode 0700 when missing, not
// inherited by started programs. Fails when it is not a regular file. The caller owns the
// returned descriptor.
Result<int> OpenLogFile(const std::string& path);

// Starts `program` directly (no shell) with `args` after its own name, its standard input,
// output and error on the null device, the environment and working directory inherited,
// and waits until it ends. Fails when it cannot be started ("starting <program> failed:
// <cause>") or when it does not end with status 0 ("exit status <n>", "signal: <name>").
Result<void> RunAndWait(const std::string& program, std::span<const char* const> args);

}  // namespace quor::launcher
