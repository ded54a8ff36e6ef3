#pragma once

// A plain file opened for reading only, as a source of the attachment readers.

#include "quorlib/quorattach/source.h"
#include "quorlib/quorerr/error.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quor::quorattach {

// Owns its descriptor: closed by Close or, silently, by the destructor. Error texts name
// the step and the path: "open %s: %s", "read %s: %s", "seek %s: %s", "close %s: %s" with
// the system's text of the cause. Seek beyond the end is allowed (reads there report the
// end); whence other than the three gives "Seek with invalid whence: %d". One task uses it.
class ReadOnlyFile final : public ReaderSeekerCloser {
 public:
  static Result<std::unique_ptr<ReadOnlyFile>> Open(const std::string& path);
  ~ReadOnlyFile() override;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  // Closing twice fails with "close %s: file already closed".
  Result<void> Close() override;

  const std::string& path() const { return path_; }

 private:
  ReadOnlyFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_;  // -1 once closed
};

// A new, empty file in `dir` named "attachment_" plus nine random decimal digits, created
// exclusively and readable and writable by the owner only (0600); `dir` is made 0700 when
// it is missing. Returns its full path. Errors: "mkdir %s: %s", "create %s: %s".
// The decrypted copies of attachments, received or added, are made here.
Result<std::string> CreateAttachmentFile(const std::string& dir);

}  // namespace quor::quorattach
