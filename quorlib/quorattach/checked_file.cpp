/*
 * Wraps a read-only file so that closing it also tells whether the file at its path changed in the
 * meantime. A stamp of size and modification time is taken before the file is opened and held
 * constant while reads and seeks pass straight through. Close takes a second stamp and compares
 * the two.
 */
#include "quorlib/quorattach/checked_file.h"

#include "quorlib/quorattach/file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quor::quorattach {
namespace {

using FileInfo = FileStamp;

// Follows symbolic links, as ::stat does, so the stamp is that of the target.
Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Failf("stat %s: %s", path.c_str(), std::strerror(errno));
  }
  // The cast comes before the multiplication to keep the product in 64 bits: 1700000000 s and
  // 123456789 ns give 1700000000123456789.
  return FileInfo{static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

class CheckedFileImpl final : public CheckedFile {
 public:
  CheckedFileImpl(std::string path, FileInfo info, std::unique_ptr<ReadOnlyFile> file)
      : filePath_(std::move(path)), startingFileInfo_(info), file_(std::move(file)) {}

  FileStamp Starting() const override { return startingFileInfo_; }
  Result<size_t> Read(char* buf, size_t n) override { return file_->Read(buf, n); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return file_->Seek(offset, whence); }

  Result<void> Rewind() override {
    if (Result<int64_t> at = file_->Seek(0, kSeekStart); !at) {
      return Fail(at.error().WithText(Sprintf("file.Seek(0, 0) failed: %s", at.error().c_str())));
    }
    return Ok();
  }

  Result<void> Close() override {
    QUOR_TRY(file_->Close());
    // Looks at the path and not at the descriptor, so a deleted file fails here and another file
    // put in its place is compared by its own stamp.
    Result<FileInfo> now = Stat(filePath_);
    if (!now) {
      return Fail(now.error().WithText(
          Sprintf("Close: os.Stat(%s)  failed: %s", filePath_.c_str(), now.error().c_str())));
    }
    // Size goes first, so a file that differs in both size and time is reported by its size.
    if (now->size != startingFileInfo_.size) {
      return Failf("CheckedFile: FileInfo.Size() changed %lld -> %lld: %s",
                   static_cast<long long>(startingFileInfo_.size),
                   static_cast<long long>(now->size), filePath_.c_str());
    }
    if (now->mod_time_ns != startingFileInfo_.mod_time_ns) {
      return Failf("CheckedFile: FileInfo.ModTime() changed %lld -> %lld: %s",
                   static_cast<long long>(startingFileInfo_.mod_time_ns),
                   static_cast<long long>(now->mod_time_ns), filePath_.c_str());
    }
    return Ok();
  }

 private:
  const std::string filePath_;
  const FileInfo startingFileInfo_;
  std::unique_ptr<ReadOnlyFile> file_;
};

}  // namespace

Result<std::unique_ptr<CheckedFile>> NewCheckedFile(const std::string& path) {
  // The stamp must come before the open. The other way round, a file moved onto the path between
  // the two steps would be stamped while the old one is being read.
  Result<FileInfo> info = Stat(path);
  if (!info) {
    return Fail(info.error().WithText(
        Sprintf("NewCheckedFile: os.Stat(%s)  failed: %s", path.c_str(), info.error().c_str())));
  }
  Result<std::unique_ptr<ReadOnlyFile>> file = ReadOnlyFile::Open(path);
  if (!file) {
    return Fail(file.error().WithText(
        Sprintf("NewCheckedFile: os.Open(%s) failed: %s", path.c_str(), file.error().c_str())));
  }
  return std::unique_ptr<CheckedFile>(
      std::make_unique<CheckedFileImpl>(path, *info, std::move(*file)));
}

}  // namespace quor::quorattach
