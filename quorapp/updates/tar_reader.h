#pragma once

// A pull reader of gzip-compressed tar archives held in memory: the entries one by one,
// each with its raw type byte, then its data.
//
// Formats: ustar (the prefix field only under the POSIX magic "ustar\0" "00"), GNU and
// old tar headers; the checksum may be the unsigned or the signed byte sum. Sizes and modes
// are octal; base-256 numbers are refused (they only occur past any size we accept).
// Records that describe the next entry are folded into it and never returned:
//   'x'  pax records: "path", "linkpath" and "size" are used, other keys ignored; a
//        "GNU.sparse.*" key makes the entry's type 'S' (a sparse file, refused by callers);
//   'L'  the next entry's name;  'K'  the next entry's link name.
// Every other type byte ('g' and unknown letters included) is returned as it stands.
// The archive ends at a zero block or where the decompressed stream ends at a header
// boundary. Errors: a broken gzip stream, a bad checksum or number, metadata over 1 MiB, a
// NUL inside a name, metadata with no entry after it, data past the end of the stream.
//
// Not thread-safe; one reader per archive.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct z_stream_s;  // zlib's stream, kept out of this header

namespace quor::updates {

// One entry of an archive.
struct TarEntry {
  char type = '0';     // the type byte as written ('\0' for an old regular file)
  std::string name;    // raw, as the archive gives it (pax or long name applied)
  std::string link;    // raw link name
  uint32_t mode = 0;   // the permission bits of the header (07777)
  uint64_t size = 0;   // bytes of data that follow
};

// The largest pax or long-name record accepted.
inline constexpr size_t kMaxTarMetadata = 1 << 20;

class TarReader {
 public:
  // Starts reading `gz`, which the caller keeps alive. Fails with "opening the gzip stream
  // failed: <cause>" when the bytes do not begin a gzip stream.
  static Result<std::unique_ptr<TarReader>> Open(BytesView gz);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next entry, skipping what is left of the current one's data; nullopt at the end
  // of the archive. After an error the reader is done: every later call fails the same.
  Result<std::optional<TarEntry>> Next();
  // Reads up to `n` bytes of the current entry's data into `buf`; 0 at the entry's end.
  Result<size_t> Read(char* buf, size_t n);

 private:
  explicit TarReader(BytesView gz);
  // Reads exactly `n` decompressed bytes into `out` (null: skip them). `at_boundary` is
  // set when the stream ended before the first of them.
  Result<void> Pull(char* out, size_t n, bool* at_boundary = nullptr);
  // Decompresses more into the window; false at the stream's clean end.
  Result<bool> Fill();
  Result<void> Skip(uint64_t n);
  Result<std::optional<TarEntry>> NextInner();

  BytesView gz_;
  std::unique_ptr<z_stream_s> z_;
  bool z_open_ = false;
  bool z_end_ = false;  // the last gzip member ended and no input is left
  std::unique_ptr<char[]> window_;
  size_t win_pos_ = 0;
  size_t win_len_ = 0;
  uint64_t data_left_ = 0;  // data bytes of the current entry not read yet
  uint64_t pad_left_ = 0;   // padding after them
  std::optional<Error> failed_;
};

}  // namespace quor::updates
