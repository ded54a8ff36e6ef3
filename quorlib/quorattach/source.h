#pragma once

// The byte sources of the attachment readers: a reader that can be closed, and one that
// can also be positioned. A plain read-only file (file.h), the checked file
// (checked_file.h) and bytes held in memory (MemorySource) serve as either.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/reader.h"

#include <cstddef>
#include <cstdint>

namespace quor::quorattach {

// Whence of Seek: from the start, from the current position, from the end.
inline constexpr int kSeekStart = 0;
inline constexpr int kSeekCurrent = 1;
inline constexpr int kSeekEnd = 2;

// A position that a signed 64-bit offset cannot hold, or one before the start. Errors that
// refuse a position have it as their cause (test with Error::Is); compared by identity.
extern const Error InvalidPosition;

// A reader (reads may be short; util::EndOfStream marks the end) that holds something to
// release. Close releases it and reports the failure of doing so; nothing but the
// destructor may be called after Close. Destroying an unclosed one releases it silently.
class ReadCloser : public util::Reader {
 public:
  virtual Result<void> Close() = 0;
};

// A ReadCloser that can be positioned. Seek(offset, whence) moves to `offset` counted
// from the start (kSeekStart), the current position (kSeekCurrent) or the end (kSeekEnd)
// and returns the new position; a position past the end is allowed and reads there report
// the end of the stream. Another whence, or a position before the start, is an error.
class ReaderSeekerCloser : public ReadCloser {
 public:
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

// Bytes held in memory as a source; the caller keeps `data` alive while it is read.
// Close always succeeds.
class MemorySource final : public ReaderSeekerCloser {
 public:
  explicit MemorySource(BytesView data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Result<void> Close() override { return Ok(); }

 private:
  BytesView data_;
  int64_t pos_ = 0;  // may lie past the end
};

// What ReadUpTo gathered: `n` bytes, and whether the source ended before the piece was full.
struct Gathered {
  size_t n = 0;
  bool ended = false;
};

// Reads into buf[0, n) until it is full or the source ends (util::EndOfStream, or a read of
// 0 bytes); a source that ends at once gives 0 bytes and `ended`. Any other error of the
// source is returned unchanged, and what was read before it is lost.
Result<Gathered> ReadUpTo(util::Reader& source, char* buf, size_t n);

// The new position of a Seek from `base` (0, the current position or the size, as whence
// says) by `offset`. Fails, with InvalidPosition as the cause, for a position below 0 or
// past INT64_MAX, and for a whence other than the three.
Result<int64_t> SeekTarget(int64_t current, int64_t size, int64_t offset, int whence);

}  // namespace quor::quorattach
