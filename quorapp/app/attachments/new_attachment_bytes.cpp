// NewAttachmentBytes: writes the given contents to a new file in the attachment directory,
// which then stays as the attachment's plaintext, and registers it with NewAttachment. A file
// that no attachment row names after a failure is removed again.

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

// A registration can fail after its attachment row was stored (the upload row's store, the
// halt while the upload queue is full): the row then names the file, which stays for it.
void RemoveUnregistered(quorAppImpl& app, const std::string& path) {
  auto store = app.backendFor("NewAttachmentBytes");
  if (!store) return;
  auto rows = (*store)->EnumerateRowsAs<client_backend::AttachmentRow>(
      "where plaintext_file_path = ?", {client_backend::OwnedArg::Text(path)});
  if (!rows || !rows->empty()) {
    quorlog::Logf("debug: NewAttachmentBytes: %s kept for its attachment row", path.c_str());
    return;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    quorlog::Logf("error: NewAttachmentBytes: removing %s failed: %s", path.c_str(),
                  std::strerror(errno));
  }
}

}  // namespace

Result<std::string> quorAppImpl::NewAttachmentBytes(const Bytes& org_id, const Bytes& content) {
  QUOR_TRY_ASSIGN(const std::string dir, AttachmentDir());
  if (auto made = MakeAttachmentDir(dir); !made) {
    return Fail(made.error().WithText("unable to create " + dir + ": " + made.error().Text()));
  }
  auto path = quorattach::CreateAttachmentFile(dir);
  if (!path) return Fail(path.error().Wrapf("ioutil.TempFile(%s)", dir.c_str()));
  quorlog::Logf("debug: NewAttachmentBytes: writing to file %s", path->c_str());
  if (Result<void> written = WriteNewFile(*path, content); !written) {
    RemoveUnregistered(*this, *path);
    return Fail(written.error());
  }
  Result<std::string> registered = NewAttachment(org_id, *path);
  if (!registered) RemoveUnregistered(*this, *path);
  return registered;
}

}  // namespace quor::quorapp
