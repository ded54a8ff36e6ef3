/*
 * Turns storage names into file paths and reads, replaces and deletes the key files found there.
 * Reading, storing and removing each go through FilePath first, so a refused name touches no file.
 * A store readies the directory, fills a temporary file beside the target, syncs and closes it,
 * and only then renames it over the target, so a reader opening the final name gets the old file
 * or the new one, whole. The storage object holds just the directory path and takes no lock; what
 * calls share is the file system.
 */
#include "quorapp/storage/plaintext/plaintext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "quorlib/config/config.h"
#include "quorlib/util/secret.h"

namespace quor::storage::plaintext {

namespace {

// Must be called right after the failing call, before another call can change errno.
std::string Errno() { return std::strerror(errno); }

// Closes the descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Two copies would close the same descriptor number twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; false (errno set) when close fails.
  bool Close() {
    int fd = fd_;
    // Cleared before closing, so the destructor cannot close a number that has since been given to
    // another file.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Makes `dir` and its missing parents (0700) and narrows `dir` itself to 0700 when it was
// found wider.
Result<void> EnsureOwnerOnlyDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Failf("stat %s: %s", dir.c_str(), Errno().c_str());
    size_t slash = dir.find_last_of('/');
    // Without a slash the parent is the working directory; with the only slash at position 0 it is
    // the root. Neither needs making.
    if (slash != std::string::npos && slash > 0) {
      std::string parent = dir.substr(0, slash);
      if (::stat(parent.c_str(), &st) != 0) QUOR_TRY(EnsureOwnerOnlyDir(parent));
    }
    // EEXIST means someone else made it since the stat above; the checks below then judge what is
    // there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Failf("mkdir %s: %s", dir.c_str(), Errno().c_str());
    }
    // Needed again, as st may by now describe the parent.
    if (::stat(dir.c_str(), &st) != 0) return Failf("stat %s: %s", dir.c_str(), Errno().c_str());
  }
  if (!S_ISDIR(st.st_mode)) return Failf("%s is not a directory", dir.c_str());
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return Failf("chmod %s: %s", dir.c_str(), Errno().c_str());
  }
  return Ok();
}

Result<void> WriteAll(int fd, BytesView data, const std::string& path) {
  // A write may take only part of the data, so the view shrinks by what was written until nothing
  // is left.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("write %s: %s", path.c_str(), Errno().c_str());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<std::string> plainTextStorageImpl::FilePath(std::string_view name) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    // The view need not end in NUL, so its length is passed as the precision.
    return Failf("invalid storage name \"%.*s\"", static_cast<int>(name.size()), name.data());
  }
  std::filesystem::path joined = std::filesystem::path(databaseDir_ + "/" + std::string(name));
  // Works on the text alone: "." and the name "abc" give "./abc", cleaned to "abc".
  return joined.lexically_normal().string();
}

Result<symmetric::SymmetricKey> plainTextStorageImpl::GetLevel2Secret(std::string_view name) {
  auto fail = [](const std::string& why) {
    return Failf("Error reading level2 key: %s", why.c_str());
  };
  Result<std::string> path = FilePath(name);
  if (!path) {
    return Fail(path.error().WithText(Sprintf("Error reading level2 key: %s", path.error().c_str())));
  }
  // O_NOFOLLOW makes the open fail when the file itself is a symbolic link.
  Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return fail(Sprintf("open %s: %s", path->c_str(), Errno().c_str()));
  struct stat st;
  // Asks about the open descriptor, not the path, so the file checked is the file read.
  if (::fstat(fd.get(), &st) != 0) return fail(Sprintf("stat %s: %s", path->c_str(), Errno().c_str()));
  if (!S_ISREG(st.st_mode)) return fail(Sprintf("%s is not a regular file", path->c_str()));
  // One byte more than a key, so that a file that grew since fstat is still noticed.
  util::SecretBytes buf(symmetric::kKeySize + 1);
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Sprintf("read %s: %s", path->c_str(), Errno().c_str()));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A 10-byte file ends the loop with 10; a 40-byte one stops at the full buffer, 33, which is why
  // its real length is not reported.
  if (got != symmetric::kKeySize) {
    return fail(Sprintf("%s holds %s bytes, not %zu", path->c_str(),
                        got > symmetric::kKeySize ? "more than 32" : std::to_string(got).c_str(),
                        symmetric::kKeySize));
  }
  return symmetric::NewFromBytes(buf.view().substr(0, symmetric::kKeySize));
}

Result<void> plainTextStorageImpl::StoreLevel2Secret(std::string_view name,
                                                     const symmetric::SymmetricKey& key) {
  QUOR_TRY_ASSIGN(std::string path, FilePath(name));
  std::string dir = std::filesystem::path(path).parent_path().string();
  // Happens for a database directory of ".", whose cleaned path has no directory part.
  if (dir.empty()) dir = ".";
  QUOR_TRY(EnsureOwnerOnlyDir(dir));

  // In the target's own directory, because rename replaces a file in one step only within one file
  // system.
  std::string tmp = path + ".XXXXXX";
  // Overwrites the X's in place, so from here on tmp is the real name of the file.
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // created with bits 0600
  if (fd.get() < 0) return Failf("open %s: %s", tmp.c_str(), Errno().c_str());
  // The error is built as the argument, before unlink can change errno.
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(Error::New(Sprintf("chmod %s: %s", tmp.c_str(), Errno().c_str())));
  util::SecretBytes bytes = key.Marshall();
  if (Result<void> w = WriteAll(fd.get(), bytes.view(), tmp); !w) return fail(w.error());
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd.get()) != 0) return fail(Error::New(Sprintf("sync %s: %s", tmp.c_str(), Errno().c_str())));
  if (!fd.Close()) return fail(Error::New(Sprintf("close %s: %s", tmp.c_str(), Errno().c_str())));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Error::New(Sprintf("rename %s %s: %s", tmp.c_str(), path.c_str(), Errno().c_str())));
  }
  // Makes the rename itself durable; a failure here leaves a complete file either way.
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() >= 0) ::fsync(dirfd.get());
  return Ok();
}

Result<void> plainTextStorageImpl::RemoveLevel2Secret(std::string_view name) {
  QUOR_TRY_ASSIGN(std::string path, FilePath(name));
  // Acts on the name itself: a symbolic link is removed, not its target.
  if (::unlink(path.c_str()) != 0) return Failf("remove %s: %s", path.c_str(), Errno().c_str());
  return Ok();
}

Result<std::shared_ptr<RemovableSecretStorage>> New() {
  std::string dir = config::MustGet("QuorLocalDatabaseDir");
  // An empty directory would make FilePath turn "abc" into "/abc", in the root of the file system.
  if (dir.empty()) return Fail("no QuorLocalDatabaseDir specified");
  return std::shared_ptr<RemovableSecretStorage>(std::make_shared<plainTextStorageImpl>(std::move(dir)));
}

}  // namespace quor::storage::plaintext
