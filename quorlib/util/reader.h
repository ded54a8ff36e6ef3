#pragma once

// A byte stream to read from, in the manner of a socket or an HTTP body: reads may
// return fewer bytes than asked for, and the end of the stream is reported as such.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace quor::util {

// The end of a stream: returned by readers when no byte is left, compared by identity.
// Its text is "EOF".
extern const Error EndOfStream;
// The end of a stream in the middle of something that had begun: returned by ReadFull when
// some but not all of the bytes arrived. Compared by identity; its text is "unexpected EOF".
extern const Error UnexpectedEndOfStream;

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most `n` bytes (n > 0) into `buf`. Returns the number read, at least 1, or
  // EndOfStream when the stream has ended, or another error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;

  // For readers that hold every byte of the stream in memory: the bytes not read yet, which
  // a parser may take in place instead of reading them out. They stay where they are, also
  // after Consume, until the reader is closed or destroyed. nullopt for other readers.
  virtual std::optional<BytesView> Held() const { return std::nullopt; }
  // Marks the first `n` bytes of Held() as read (n at most its size). Only for readers whose
  // Held() gives a view.
  virtual void Consume(size_t n) { (void)n; }
};

// Reads from a byte string held in memory; the caller keeps `data` alive.
class BytesReader : public Reader {
 public:
  explicit BytesReader(BytesView data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;
  std::optional<BytesView> Held() const override { return data_.substr(pos_); }
  void Consume(size_t n) override { pos_ += std::min(n, data_.size() - pos_); }
  // Bytes not read yet.
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  BytesView data_;
  size_t pos_ = 0;
};

// Reads exactly `n` bytes, appending them to `out`. Fails with the stream's error, with
// UnexpectedEndOfStream when the stream ends after some but not all bytes, and with
// EndOfStream when it ends before the first byte; on failure `out` holds the bytes that did
// arrive. Grows `out` as bytes arrive, never by more than a bounded chunk (64 KiB) ahead of
// them, so a huge `n` costs memory only when the bytes are really there. n == 0 succeeds
// without reading.
Result<void> ReadFull(Reader& r, size_t n, Bytes& out);

// Reads to the end of the stream, appending to `out`: EndOfStream, or a read of 0 bytes,
// ends it with success; any other error is returned, `out` holding the bytes that arrived.
Result<void> ReadAll(Reader& r, Bytes& out);

}  // namespace quor::util
