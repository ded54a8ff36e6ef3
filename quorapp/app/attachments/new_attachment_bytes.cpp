// NewAttachmentBytes: writes the given contents to a new file in the attachment directory,
// which then stays as the attachment's plaintext, and registers it with NewAttachment. A file
// that no attachment row names after a failure is removed again: by the registration's
// request once it can store no more, not by the caller, who stops waiting at the halt
// while the request may still store the row that names the file.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/attachments/attachment_dir.h"
#include "quorlib/quorattach/file.h"
#include "quorlib/quorlog/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quor::quorapp {

namespace {

// Writes all of `content` to the new file at `path`.
Result<void> WriteNewFile(const std::string& path, const Bytes& content) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Failf("Write to %s failed: %s", path.c_str(), std::strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Failf("Write to %s failed: %s", path.c_str(), std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Failf("Close failed on %s: %s", path.c_str(), std::strerror(errno));
  return {};
}

}  // namespace

Result<std::string> quorAppImpl::NewAttachmentBytes(const Bytes& org_id, const Bytes& content) {
  QUOR_TRY_ASSIGN(const std::string dir, AttachmentDir());
  if (auto made = MakeAttachmentDir(dir); !made) {
    return Fail(made.error().WithText("unable to create " + dir + ": " + made.error().Text()));
  }
  auto path = quorattach::CreateAttachmentFile(dir);
  if (!path) return Fail(path.error().Wrapf("ioutil.TempFile(%s)", dir.c_str()));
  PendingAttachmentFile file(*path);
  quorlog::Logf("debug: NewAttachmentBytes: writing to file %s", path->c_str());
  if (Result<void> written = WriteNewFile(*path, content); !written) {
    return Fail(written.error());  // `file` removes it
  }
  return registerAttachment(org_id, *path, std::move(file));
}

}  // namespace quor::quorapp
