/*
 * Gives the attachment readers a plain file as a source through POSIX calls, and creates the empty
 * files that decrypted copies go into. ReadOnlyFile holds one descriptor in fd_, and Close sets it
 * to -1, which Read, Seek and Close test before they make a system call. Failed system calls go
 * through SystemError, which joins the step, the path and the system's text.
 */
#include "quorlib/quorattach/file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quor::quorattach {

// Seek hands whence to lseek unchanged, so these values must agree.
static_assert(kSeekStart == SEEK_SET && kSeekCurrent == SEEK_CUR && kSeekEnd == SEEK_END);

namespace {

std::unexpected<Error> SystemError(const char* step, const std::string& path, int err) {
  return Failf("%s %s: %s", step, path.c_str(), std::strerror(err));
}

}  // namespace

Result<std::unique_ptr<ReadOnlyFile>> ReadOnlyFile::Open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError("open", path, errno);
  return std::unique_ptr<ReadOnlyFile>(new ReadOnlyFile(path, fd));
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> ReadOnlyFile::Read(char* buf, size_t n) {
  if (fd_ < 0) return Failf("read %s: file already closed", path_.c_str());
  ssize_t k;
  do {
    k = ::read(fd_, buf, n);
  } while (k < 0 && errno == EINTR);
  if (k < 0) return SystemError("read", path_, errno);
  // A read of zero bytes also returns 0, so only a request for at least one byte can mean the end.
  if (k == 0 && n > 0) return Fail(util::EndOfStream);
  return static_cast<size_t>(k);
}

Result<int64_t> ReadOnlyFile::Seek(int64_t offset, int whence) {
  if (whence != kSeekStart && whence != kSeekCurrent && whence != kSeekEnd) {
    return Failf("Seek with invalid whence: %d", whence);
  }
  if (fd_ < 0) return Failf("seek %s: file already closed", path_.c_str());
  const off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (at < 0) return SystemError("seek", path_, errno);
  return static_cast<int64_t>(at);
}

Result<void> ReadOnlyFile::Close() {
  if (fd_ < 0) return Failf("close %s: file already closed", path_.c_str());
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is gone even when close reports an error; it is never closed twice.
  if (::close(fd) != 0) return SystemError("close", path_, errno);
  return Ok();
}

Result<std::string> CreateAttachmentFile(const std::string& dir) {
  // An existing directory is accepted and keeps its mode; mkdir makes only the last path
  // component, so the parent must exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SystemError("mkdir", dir, errno);
  for (int attempt = 0;; ++attempt) {
    char digits[10];
    // Padding keeps the length fixed: 42 becomes "000000042", and nine digits plus the terminator
    // fill the array exactly.
    std::snprintf(digits, sizeof digits, "%09u", randombytes_uniform(1000000000));
    std::string path = dir + "/attachment_" + digits;
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // A taken name draws new digits; attempts 0 to 99 may go on, so the 101st collision is
      // returned as the error.
      if (errno == EEXIST && attempt < 100) continue;
      return SystemError("create", path, errno);
    }
    ::close(fd);
    return path;
  }
}

}  // namespace quor::quorattach
