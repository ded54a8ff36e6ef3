#pragma once

// The checked file: a read-only plaintext source whose Close says whether the file changed
// while it was open, so that what was learnt from reading it describes one version of it.

#include "quorlib/quorattach/source.h"
#include "quorlib/quorerr/error.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quor::quorattach {

// Read and Seek behave as the file's own (file.h). Close closes the file (its error is
// returned as it stands and ends the check), then looks at the path again and compares size
// and modification time (nanoseconds, exactly) with those noted before the file was opened:
//   "Close: os.Stat(%s)  failed: %s"                        the path can no longer be examined
//   "CheckedFile: FileInfo.Size() changed %d -> %d: %s"     sizes before and now, path
//   "CheckedFile: FileInfo.ModTime() changed %d -> %d: %s"  nanoseconds since the epoch
// A change that keeps both (rewriting within one clock tick) is not seen. Nothing but the
// destructor may be called after Close. One task uses it.
// The size and modification time (nanoseconds since the epoch) of a file.
struct FileStamp {
  int64_t size = 0;
  int64_t mod_time_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

class CheckedFile : public ReaderSeekerCloser {
 public:
  // What was noted before the file was opened, and what Close compares with.
  virtual FileStamp Starting() const = 0;
  // Moves to offset 0; a failure gives "file.Seek(0, 0) failed: %s".
  virtual Result<void> Rewind() = 0;
};

// Notes the size and modification time of the file at `path`, then opens it for reading.
// Failures: "NewCheckedFile: os.Stat(%s)  failed: %s" and "NewCheckedFile: os.Open(%s) failed: %s"
// with the path and the cause.
Result<std::unique_ptr<CheckedFile>> NewCheckedFile(const std::string& path);

}  // namespace quor::quorattach
