/*
 * Scans a directory of updates and returns those whose version can be read, oldest version first,
 * so that a caller takes the last as the newest. Names are read and sorted before an entry is
 * examined; one lstat per entry then gives both its type and its time, the version is parsed, and
 * a stable sort orders the result. Because that sort is stable, the name order settles ties of
 * version and time. Separate checks cover a single update directory and the main installation.
 */
#include "quorlib/kesupdate/updates.h"

#include "quorlib/kesupdate/build_version.h"
#include "quorlib/kesupdate/path.h"
#include "quorlib/quorlog/log.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace quor::kesupdate {
namespace {

// The entry names of `dir` but "." and "..", in ascending byte order.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return Failf("reading directory %s failed: %s", dir.c_str(), std::strerror(errno));
  }
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is cleared before each call because the loop body may have changed it.
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved at once, since closedir may overwrite errno.
  int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) {
    return Failf("reading directory %s failed: %s", dir.c_str(), std::strerror(read_errno));
  }
  // readdir gives no fixed order; sorting makes log lines and ties repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool UpdateLess(const Update& a, const Update& b) {
  if (auto c = a.Version <=> b.Version; c != 0) return c < 0;
  return a.ModTimeNanos < b.ModTimeNanos;
}

void SortUpdates(Updates& updates) { std::stable_sort(updates.begin(), updates.end(), UpdateLess); }

Result<Update> newUpdate(std::string_view dir) {
  std::string file = getBuildVersionPath(dir);
  auto version = getBuildVersion(file);
  if (!version) {
    return Fail(version.error().Wrap(Sprintf("error: getBuildVersion(%s)", file.c_str())));
  }
  // The time stays 0 here; the scan fills it in from its own lstat.
  return Update{std::string(dir), getKestivonBinaryPath(dir), std::move(*version), 0};
}

Result<Updates> FindAllKestivonUpdates(std::string_view updates_dir) {
  const std::string dir =
      updates_dir.empty() ? JoinPath({DataDir(), "updates"}) : std::string(updates_dir);
  QUOR_TRY_ASSIGN(std::vector<std::string> names, ReadDirNames(dir));

  Updates updates;
  for (const std::string& name : names) {
    std::string path = JoinPath({dir, name});
    struct stat st {};
    // lstat does not follow links, so a link to a directory fails S_ISDIR. An entry removed since
    // its name was read fails lstat and is skipped as well.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto update = newUpdate(path);
    if (!update) {
      quorlog::Logf("debug: FindAllKestivonUpdates: newUpdate(%s) failed: %s, dir skipped",
                    path.c_str(), update.error().c_str());
      continue;
    }
    // The time is the one read with the entry's type, once, so that the order stays
    // consistent while the sort runs even if directories change meanwhile.
    update->ModTimeNanos = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    updates.push_back(std::move(*update));
  }
  SortUpdates(updates);
  return updates;
}

Result<void> CheckValidUpdate(std::string_view dir) {
  // The version is checked first, so a directory lacking both version and program reports the
  // version.
  auto version = getBuildVersion(getBuildVersionPath(dir));
  if (!version) return Fail(version.error().Wrap("getBuildVersion"));
  std::string program = getKestivonBinaryPath(dir);
  struct stat st {};
  // Unlike the scan, this follows links: a link to a regular file passes, while a dangling one
  // gives ENOENT and is reported as not existing.
  if (::stat(program.c_str(), &st) == 0) {
    // A directory (or another kind of file) where the program belongs is nothing the
    // launcher could start.
    if (!S_ISREG(st.st_mode)) return Failf("file %s is not a regular file", program.c_str());
    return Ok();
  }
  if (errno == ENOENT) return Failf("file %s does not exist", program.c_str());
  return Failf("reading status of %s failed: %s", program.c_str(), std::strerror(errno));
}

std::string getPlatformMainLauncher(std::string_view folder) {
  return getKestivonBinaryPath(folder);
}

std::string getPlatformMainVersion(std::string_view folder) { return getBuildVersionPath(folder); }

Result<MainKestivon> GetMainKestivon(std::string_view folder) {
  QUOR_TRY_ASSIGN(SemVer version, getBuildVersion(getPlatformMainVersion(folder)));
  return MainKestivon{getPlatformMainLauncher(folder), std::move(version)};
}

}  // namespace quor::kesupdate
