#pragma once

// The layout of an installation or update directory and its build-version file.
//
//   <dir>/KestivonApp.exe                         the messenger's main program
//   <dir>/resources/app/build-version.json        {"version": "1.4.2", "build": "311", ...}
//
// The directory's version is the semantic version "<version>-<build>".

#include <string>
#include <string_view>

#include "quorlib/kesupdate/semver.h"
#include "quorlib/quorerr/error.h"

namespace quor::kesupdate {

// `dir` joined with "KestivonApp.exe".
std::string getKestivonBinaryPath(std::string_view dir);
// `dir` joined with "resources", "app" and "build-version.json".
std::string getBuildVersionPath(std::string_view dir);

// Reads the build-version file at `path`: a JSON object whose members all have string
// values (any other value, null included, makes the file invalid), of which "version" and
// "build" are required and the others ignored. Returns the version parsed from
// "<version>-<build>". Errors: "reading <path> failed: ..." (missing, not a regular file,
// larger than 1 MiB, unreadable), "decoding JSON failed: ...", "no version available",
// "no build available", "parsing semantic version \"<text>\" failed: ...".
// The file is opened without blocking, so a FIFO in its place cannot hang the caller.
Result<SemVer> getBuildVersion(const std::string& path);

}  // namespace quor::kesupdate
