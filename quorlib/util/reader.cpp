#include "quorlib/util/reader.h"

#include <algorithm>
#include <cstring>

namespace quor::util {

const Error EndOfStream = Error::New("EOF");
const Error UnexpectedEndOfStream = Error::New("unexpected EOF");

Result<size_t> BytesReader::Read(char* buf, size_t n) {
  if (pos_ == data_.size()) return Fail(EndOfStream);
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

namespace {
// How far ahead of the bytes in hand ReadFull lets its buffer grow.
constexpr size_t kReadChunk = 64 * 1024;
}  // namespace

Result<void> ReadFull(Reader& r, size_t n, Bytes& out) {
  const size_t base = out.size();
  size_t got = 0;
  while (got < n) {
    // `out` holds base + got bytes read, then unfilled room up to out.size().
    if (out.size() == base + got) out.resize(base + got + std::min(n - got, kReadChunk));
    const size_t room = out.size() - (base + got);
    Result<size_t> k = r.Read(out.data() + base + got, room);
    if (!k || *k == 0 || *k > room) {
      out.resize(base + got);
      if (k && *k > room) return Fail("read returned more bytes than asked for");
      if (k || k.error() == EndOfStream) {
        // A reader that returns 0 bytes without an error has nothing more to give.
        return Fail(got == 0 ? EndOfStream : UnexpectedEndOfStream);
      }
      return Fail(k.error());
    }
    got += *k;
  }
  out.resize(base + n);
  return Ok();
}

Result<void> ReadAll(Reader& r, Bytes& out) {
  char buf[kReadChunk / 2];
  for (;;) {
    Result<size_t> n = r.Read(buf, sizeof buf);
    if (!n) {
      if (n.error() == EndOfStream) return Ok();
      return Fail(n.error());
    }
    if (*n == 0) return Ok();
    out.append(buf, std::min(*n, sizeof buf));
  }
}

}  // namespace quor::util
