/*
 * Turns seek requests into checked positions, gathers short reads into full pieces, and serves
 * bytes in memory as a source. MemorySource keeps one position, which Read advances and Seek
 * replaces with the result of SeekTarget.
 */
#include "quorlib/quorattach/source.h"

#include <algorithm>
#include <cstring>

namespace quor::quorattach {

const Error InvalidPosition = Error::New("invalid position");

Result<int64_t> SeekTarget(int64_t current, int64_t size, int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case kSeekStart: base = 0; break;
    case kSeekCurrent: base = current; break;
    case kSeekEnd: base = size; break;
    default: return Failf("Seek with invalid whence: %d", whence);
  }
  int64_t target = 0;
  // The builtin reports overflow instead of wrapping. Base 10 with offset -11 gives -1 and is
  // refused; a target beyond size passes.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) {
    return Fail(InvalidPosition.WithText(
        Sprintf("Seek(%lld, %d) from %lld: invalid position", static_cast<long long>(offset),
                whence, static_cast<long long>(base))));
  }
  return target;
}

Result<Gathered> ReadUpTo(util::Reader& source, char* buf, size_t n) {
  Gathered g;
  while (g.n < n) {
    Result<size_t> k = source.Read(buf + g.n, n - g.n);
    if (!k) {
      if (k.error() == util::EndOfStream) {
        g.ended = true;
        return g;
      }
      return Fail(k.error());
    }
    if (*k == 0) {
      g.ended = true;
      return g;
    }
    // Without this check g.n could exceed n, and the caller would count bytes beyond buf.
    if (*k > n - g.n) return Fail("read returned more bytes than asked for");
    g.n += *k;
  }
  return g;
}

Result<size_t> MemorySource::Read(char* buf, size_t n) {
  const auto size = static_cast<int64_t>(data_.size());
  // Must precede the subtraction: past the end, size - pos_ is negative and the cast would make it
  // huge.
  if (pos_ >= size) return Fail(util::EndOfStream);
  const size_t k = std::min(n, static_cast<size_t>(size - pos_));
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += static_cast<int64_t>(k);
  return k;
}

Result<int64_t> MemorySource::Seek(int64_t offset, int whence) {
  // A refused seek returns before the assignment, so pos_ keeps its old value.
  QUOR_TRY_ASSIGN(pos_, SeekTarget(pos_, static_cast<int64_t>(data_.size()), offset, whence));
  return pos_;
}

}  // namespace quor::quorattach
