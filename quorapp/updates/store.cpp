// storeUpdate: the temporary directory, the check of the unpacked update, and the move
// into the updates directory under the process-wide lock; offer records; leftovers.

#include "quorapp/updates/store.h"

#include "quorlib/kesupdate/build_version.h"
#include "quorlib/kesupdate/path.h"
#include "quorlib/kesupdate/updates.h"
#include "quorlib/quorlog/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>

namespace quor::updates {
namespace {

// RemoveStaleUpdateDirs spells this prefix again in its pattern, so the two have to change
// together.
constexpr std::string_view kTempPrefix = "kes_update";
// Appended to the directory's own path, so the record is a sibling of the update and not a file
// inside it: "updates/17" gets "updates/17.offer.json".
constexpr std::string_view kOfferSuffix = ".offer.json";
constexpr size_t kMaxOfferRecord = 64 * 1024;

// Guards the updates directories of this process: the comparison with the newest update
// and the move that follows it happen as one step.
std::mutex& StoreMutex() {
  // A local static is built on first use, and the language makes that safe between threads.
  static std::mutex mu;
  return mu;
}

std::string ErrnoText(int err) { return std::strerror(err); }

// Creates a new "kes_update<random>" directory in `data_dir` (0700) and returns its path.
Result<std::string> MakeTempDir(const std::string& data_dir) {
  // Only a name that is already taken leads to another attempt; a missing parent or denied access
  // fails at once. mkdir itself claims the name, so two callers cannot get the same directory.
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint32_t n = 0;
    if (::getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
      return Failf("getrandom: %s", ErrnoText(errno).c_str());
    }
    std::string path = kesupdate::JoinPath({data_dir, std::string(kTempPrefix) + std::to_string(n)});
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return Failf("mkdir %s: %s", path.c_str(), ErrnoText(errno).c_str());
  }
  return Fail("no new name found");
}

// Removes a directory tree; links inside are removed, never followed.
void RemoveTree(const std::string& path) {
  // The error_code form reports failure without throwing, which matters because storeUpdate calls
  // this from a destructor. A path that no longer exists is not an error.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) quorlog::Logf("error: removing %s failed: %s", path.c_str(), ec.message().c_str());
}

Result<void> WriteOfferRecord(const std::string& update_dir, const ClientUpdateData& offer) {
  const std::string path = update_dir + std::string(kOfferSuffix);
  const std::string text =
      nlohmann::json{{"version", offer.Version}, {"url", offer.URL}, {"signature", offer.Signature}}
          .dump();
  // O_EXCL makes an existing record an error, so it is never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("open %s: %s", path.c_str(), ErrnoText(errno).c_str());
  const ssize_t w = ::write(fd, text.data(), text.size());
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (w != static_cast<ssize_t>(text.size())) {
    return Failf("write %s: %s", path.c_str(), w < 0 ? ErrnoText(err).c_str() : "short write");
  }
  return Ok();
}

}  // namespace

// Yields an offer only when the record opens, fits the size limit and holds all three strings;
// anything else gives nullopt without a reason.
std::optional<ClientUpdateData> ReadOfferRecord(const std::string& update_dir) {
  const std::string path = update_dir + std::string(kOfferSuffix);
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO without a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One byte more than the limit, so an oversized file can be told from one that just fits: 65536
  // bytes pass, while 65537 fill the buffer and are refused.
  std::string text(kMaxOfferRecord + 1, '\0');
  size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == text.size()) break;
  }
  ::close(fd);
  if (got > kMaxOfferRecord) return std::nullopt;
  text.resize(got);
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails the
  // next test.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  ClientUpdateData offer;
  // These keys must match those written by WriteOfferRecord; further keys are ignored.
  for (auto [key, field] : {std::pair{"version", &offer.Version}, std::pair{"url", &offer.URL},
                            std::pair{"signature", &offer.Signature}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return offer;
}

// Unpacks and checks the archive in a temporary directory, then compares versions and renames it
// into place under the lock. Both directories must be on one file system, since a rename cannot
// cross mounts.
Result<Stored> storeUpdate(const std::string& data_dir, const std::string& updates_dir,
                           BytesView archive, const ClientUpdateData* offer) {
  auto made = MakeTempDir(data_dir);
  if (!made) return Fail(made.error().Wrap("creating the temporary directory"));
  const std::string tmp = *made;
  // Cleans up on every return from here on. After a successful rename the path is gone and nothing
  // is removed. The lock is declared later and so is released before a tree is deleted.
  struct Remove {
    const std::string& path;
    ~Remove() { RemoveTree(path); }
  } remove{tmp};

  QUOR_TRY_WRAP("unGzipTar", unGzipTar(archive, tmp));
  QUOR_TRY_WRAP("kesupdate.CheckValidUpdate", kesupdate::CheckValidUpdate(tmp));
  QUOR_TRY_ASSIGN_WRAP(kesupdate::SemVer version, "kesupdate.getBuildVersion",
                       kesupdate::getBuildVersion(kesupdate::getBuildVersionPath(tmp)));

  // Taken only now, so that slow unpacking does not hold up other callers.
  std::lock_guard lock(StoreMutex());
  auto listed = kesupdate::FindAllKestivonUpdates(updates_dir);
  if (!listed) {
    return Fail(listed.error().Wrapf("kesupdate.FindAllKestivonUpdates(%s)", updates_dir.c_str()));
  }
  if (!listed->empty()) {
    // Relies on the list being sorted with the newest version last. If that is 1.4.0, an archive
    // of 1.4.0 returns the existing directory, 1.3.9 fails and 1.5.0 is moved in.
    const kesupdate::Update& newest = listed->back();
    if (newest.Version == version) return Stored{newest.DirectoryPath, true};
    if (newest.Version > version) {
      return Failf("update %s is not newer than %s", version.String().c_str(),
                   newest.Version.String().c_str());
    }
  }
  // The directory name is the time in microseconds since the epoch: 1700000000.5 seconds gives
  // 1700000000500000.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string target = kesupdate::JoinPath({updates_dir, std::to_string(micros)});
  // The rename makes the complete tree appear in one step. RENAME_NOREPLACE turns a name clash
  // into an error, where a plain rename could replace an empty directory.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return Failf("renaming %s to %s failed: %s", tmp.c_str(), target.c_str(),
                 ErrnoText(errno).c_str());
  }
  if (offer != nullptr) {
    // The update is already in place by now, so a failed record is only logged and the call still
    // succeeds.
    if (auto r = WriteOfferRecord(target, *offer); !r) {
      quorlog::Logf("error: storeUpdate: recording the offer failed: %s", r.error().c_str());
    }
  }
  return Stored{target, false};
}

int RemoveStaleUpdateDirs(const std::string& data_dir, std::chrono::seconds age) {
  DIR* dir = ::opendir(data_dir.c_str());
  if (dir == nullptr) return 0;
  // The whole name has to match: "kes_update42" qualifies, "kes_update42.bak" does not.
  static const std::regex kName("kes_update[0-9]+");
  const auto now = std::chrono::system_clock::now();
  int removed = 0;
  while (dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (!std::regex_match(name, kName)) continue;
    struct stat st;
    // Links are not followed, so a link with a matching name counts as no directory and is left
    // alone.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Spares directories that a running storeUpdate may still be using. With an age of 3600
    // seconds, one modified 3599 seconds ago stays and one at 3600 goes; a time in the future also
    // stays.
    if (now - modified < age) continue;
    const std::string path = kesupdate::JoinPath({data_dir, name});
    quorlog::Logf("debug: removing the leftover %s", path.c_str());
    RemoveTree(path);
    ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace quor::updates
