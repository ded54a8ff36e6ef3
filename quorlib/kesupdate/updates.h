#pragma once

// The updates directory: one subdirectory per downloaded update, each in the layout of
// build_version.h, and the scan that lists them from oldest to newest version.
//
// The scan keeps no state and takes no lock; updates arrive only by the rename of a
// complete directory, so a scan sees each whole or not at all, and any number of scans
// may run at once in one or several processes.

#include "quorlib/kesupdate/semver.h"
#include "quorlib/quorerr/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quor::kesupdate {

// One installation or update directory.
struct Update {
  std::string DirectoryPath;
  // DirectoryPath joined with "KestivonApp.exe"; the scan does not check that it exists.
  std::string ExecutablePath;
  SemVer Version;
  // Modification time of DirectoryPath in nanoseconds since the epoch, read once by the
  // scan together with the entry's type; 0 when not known (newUpdate leaves it 0).
  int64_t ModTimeNanos = 0;
};

// Updates in ascending order (see UpdateLess); the newest is the last. Owned by the caller.
using Updates = std::vector<Update>;

// The order of Updates: by Version, then by ModTimeNanos (older first, an unreadable time
// first of all).
bool UpdateLess(const Update& a, const Update& b);
// Sorts stably by UpdateLess, so equal versions with equal times keep their given order.
void SortUpdates(Updates& updates);

// The Update of `dir`, its time left 0. Fails with
// "error: getBuildVersion(<file>) failed: <cause>" when the build-version file is bad.
Result<Update> newUpdate(std::string_view dir);

// Lists the valid updates below `updates_dir` (the empty text: DataDir() joined with
// "updates"). Entries are visited in name order; only real directories count (plain files
// and links are passed over silently); a directory whose build-version file is bad is
// logged as "debug: FindAllKestivonUpdates: newUpdate(<dir>) failed: <cause>, dir skipped"
// and left out. Fails, naming the directory, only when it cannot be read.
Result<Updates> FindAllKestivonUpdates(std::string_view updates_dir);

// Whether `dir` is a complete update: its build-version file gives a version
// ("getBuildVersion failed: <cause>" otherwise) and its program exists as a regular file,
// a link to one counting as one ("file <path> does not exist", "file <path> is not a
// regular file", or "reading status of <path> failed: <cause>").
Result<void> CheckValidUpdate(std::string_view dir);

// The main installation in `folder`: its program's path and version.
struct MainKestivon {
  std::string ExecutablePath;
  SemVer Version;
};
// `folder` joined with "KestivonApp.exe".
std::string getPlatformMainLauncher(std::string_view folder);
// The build-version file of `folder`.
std::string getPlatformMainVersion(std::string_view folder);
// The main installation in `folder`, or the error of getBuildVersion unchanged. Does not
// check that the program exists.
Result<MainKestivon> GetMainKestivon(std::string_view folder);

}  // namespace quor::kesupdate
