/*
 * Refuses or admits a downloaded update by the file status of its program, its own directory and
 * the updates directory, in that order. One helper makes a single status call per path and tests
 * type, execute bit, owner and write bits against that one snapshot. The first failed test ends
 * the whole check with its error.
 */
#include "launcher/trust.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace quor::launcher {
namespace {

enum class Kind { kDirectory, kProgram };

// `follow` reads through a link: the updates directory may be reached through one; the
// update's own directory and program must not be links.
Result<void> CheckOwned(const std::string& path, Kind kind, bool follow) {
  struct stat st{};
  // lstat describes a link itself, so without follow a link fails the type tests below: it is
  // neither a directory nor a regular file.
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    if (errno == ENOENT) return Failf("file %s does not exist", path.c_str());
    return Failf("reading status of %s failed: %s", path.c_str(), std::strerror(errno));
  }
  if (kind == Kind::kDirectory && !S_ISDIR(st.st_mode)) {
    return Failf("%s is not a directory", path.c_str());
  }
  if (kind == Kind::kProgram && !S_ISREG(st.st_mode)) {
    return Failf("%s is not a regular file", path.c_str());
  }
  if (kind == Kind::kProgram && (st.st_mode & S_IXUSR) == 0) {
    return Failf("%s is not executable", path.c_str());
  }
  if (st.st_uid != ::geteuid()) {
    return Failf("%s belongs to user %u, not %u", path.c_str(), unsigned(st.st_uid),
                 unsigned(::geteuid()));
  }
  // The sticky bit does not help: 01777 still has both write bits and is refused, shown as mode
  // 777.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Failf("%s is writable by group or others (mode %03o)", path.c_str(),
                 unsigned(st.st_mode & 0777));
  }
  return Ok();
}

}  // namespace

Result<void> CheckStartableUpdate(const std::string& updates_dir, const kesupdate::Update& update) {
  QUOR_TRY(CheckOwned(update.ExecutablePath, Kind::kProgram, false));
  QUOR_TRY(CheckOwned(update.DirectoryPath, Kind::kDirectory, false));
  QUOR_TRY(CheckOwned(updates_dir, Kind::kDirectory, true));
  return Ok();
}

}  // namespace quor::launcher
