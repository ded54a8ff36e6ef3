/*
 * Turns a gzip-compressed tar held in memory into a sequence of entries, each followed by a
 * bounded read of its data. Fill inflates into one 64 KiB window and Pull takes bytes out of it;
 * headers, data and padding all pass through Pull, so they share one position that moves forward.
 * NextInner first discards what is unread of the current entry, then gathers metadata records into
 * a Pending until a header of another type comes. Next and Read keep the first error and repeat
 * it, because after a failure the position no longer lies on a known boundary.
 */
#include "quorapp/updates/tar_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace quor::updates {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kWindow = 64 * 1024;

// Header fields: offset and length.
struct Field {
  size_t off, len;
};
// kMagic spans 8 bytes so that the magic and the two version digits after it are compared in one
// go.
constexpr Field kName{0, 100}, kMode{100, 8}, kSize{124, 12}, kChecksum{148, 8},
    kType{156, 1}, kLink{157, 100}, kMagic{257, 8}, kPrefix{345, 155};

std::string_view FieldOf(const char* block, Field f) {
  return std::string_view(block + f.off, f.len);
}

// A NUL-terminated text field.
std::string Text(const char* block, Field f) {
  // A text that fills its field has no NUL; find then gives npos and substr takes the whole field,
  // so a name of exactly 100 bytes survives.
  std::string_view v = FieldOf(block, f);
  return std::string(v.substr(0, v.find('\0')));
}

// An octal number field: blanks and NULs around it are ignored, empty is 0.
Result<uint64_t> Octal(const char* block, Field f, const char* what) {
  std::string_view v = FieldOf(block, f);
  // The high bit of the first byte marks a base-256 number. Testing it before the digits gives an
  // error that names the cause instead of "invalid octal".
  if (!v.empty() && (static_cast<unsigned char>(v[0]) & 0x80) != 0) {
    return Failf("tar header: base-256 %s is not supported", what);
  }
  while (!v.empty() && (v.front() == ' ' || v.front() == '\0')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.remove_suffix(1);
  // "0000644" with a NUL after it loses the NUL above and becomes 420, which is 0644.
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '7') return Failf("tar header: invalid octal %s", what);
    // The next step multiplies by 8, so a bit set in the top three would be shifted out. Below
    // 2^61 the result still fits 64 bits.
    if (n >> 61 != 0) return Failf("tar header: %s out of range", what);
    n = n * 8 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

bool AllZero(const char* block) {
  return std::all_of(block, block + kBlock, [](char c) { return c == 0; });
}

// The stored checksum matches the unsigned or the signed sum of the header with the
// checksum field taken as blanks.
Result<void> CheckSum(const char* block) {
  QUOR_TRY_ASSIGN(uint64_t stored, Octal(block, kChecksum, "checksum"));
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= kChecksum.off && i < kChecksum.off + kChecksum.len;
    const char c = in_field ? ' ' : block[i];
    // The two sums differ by 256 for each byte of 0x80 or more: 0xe9 adds 233 to one and -23 to
    // the other.
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  if (static_cast<int64_t>(stored) != unsigned_sum && static_cast<int64_t>(stored) != signed_sum) {
    return Fail("tar header: checksum mismatch");
  }
  return Ok();
}

// Pax values and long names come with an explicit length, so they can hold a NUL. System calls
// would end "a\0b" at "a" and act on another name than the one checked.
Result<std::string> Name(std::string text, const char* what) {
  if (text.find('\0') != std::string::npos) return Failf("tar: NUL inside the %s", what);
  return text;
}

// What the records before an entry said about it.
struct Pending {
  // NextInner starts with an empty one on each call, so nothing here carries over to a later
  // entry. An unset field means the header's own value counts.
  std::optional<std::string> name, link;
  std::optional<uint64_t> size;
  bool sparse = false;
  bool any = false;
};

// Parses pax records "<length> <key>=<value>\n" into `p`.
Result<void> ParsePax(std::string_view data, Pending& p) {
  while (!data.empty()) {
    const size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 20) return Fail("tar: invalid pax record");
    uint64_t len = 0;
    for (char c : data.substr(0, sp)) {
      if (c < '0' || c > '9') return Fail("tar: invalid pax record");
      len = len * 10 + static_cast<uint64_t>(c - '0');
    }
    // The length counts the whole record: its own digits, the blank and the newline. "9 path=a\n"
    // has sp = 1 and len = 9, which leaves the 6 characters "path=a" as the record.
    if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n') {
      return Fail("tar: invalid pax record");
    }
    std::string_view record = data.substr(sp + 1, len - sp - 2);
    data.remove_prefix(len);
    const size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return Fail("tar: invalid pax record");
    std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    if (key == "path") {
      QUOR_TRY_ASSIGN(p.name, Name(std::string(value), "path"));
    } else if (key == "linkpath") {
      QUOR_TRY_ASSIGN(p.link, Name(std::string(value), "link name"));
    } else if (key == "size") {
      // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so stoull cannot
      // throw on what passes here.
      if (value.empty() || value.size() > 19 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return Fail("tar: invalid pax size");
      }
      p.size = std::stoull(std::string(value));
    } else if (key.starts_with("GNU.sparse.")) {
      p.sparse = true;
    }
  }
  return Ok();
}

}  // namespace

// The parentheses zero the zlib stream; null allocator fields make zlib use its own defaults.
TarReader::TarReader(BytesView gz)
    : gz_(gz), z_(std::make_unique<z_stream_s>()), window_(new char[kWindow]) {}

// Defined here because destroying z_ needs the complete z_stream_s. inflateEnd runs only if Open
// got past inflateInit2.
TarReader::~TarReader() {
  if (z_open_) inflateEnd(z_.get());
}

Result<std::unique_ptr<TarReader>> TarReader::Open(BytesView gz) {
  std::unique_ptr<TarReader> r(new TarReader(gz));
  r->z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  // avail_in is a 32-bit count, so a larger archive starts with a first slice and Fill feeds the
  // rest.
  r->z_->avail_in = static_cast<uInt>(std::min<size_t>(gz.size(), UINT32_MAX));
  // Adding 16 to the window bits makes zlib accept the gzip wrapper alone, not a zlib one.
  if (inflateInit2(r->z_.get(), 16 + MAX_WBITS) != Z_OK) {
    return Fail("opening the gzip stream failed: zlib could not start");
  }
  r->z_open_ = true;
  // The gzip header is read with the first bytes, so bytes that are no gzip stream fail
  // here rather than at the first entry.
  auto filled = r->Fill();
  if (!filled) return Fail(filled.error().Wrap("opening the gzip stream"));
  return r;
}

Result<bool> TarReader::Fill() {
  if (z_end_) return false;
  for (;;) {
    // Feed what is left of the input (archives past 4 GiB arrive in slices).
    if (z_->avail_in == 0) {
      // next_in is the one record of how much input was consumed, so the rest is worked out from
      // its distance to the start.
      const size_t used = static_cast<size_t>(reinterpret_cast<const char*>(z_->next_in) - gz_.data());
      const size_t left = gz_.size() - used;
      z_->avail_in = static_cast<uInt>(std::min<size_t>(left, UINT32_MAX));
    }
    z_->next_out = reinterpret_cast<Bytef*>(window_.get());
    z_->avail_out = kWindow;
    const int rc = inflate(z_.get(), Z_NO_FLUSH);
    const size_t produced = kWindow - z_->avail_out;
    win_pos_ = 0;
    win_len_ = produced;
    if (rc == Z_STREAM_END) {
      const size_t used = static_cast<size_t>(reinterpret_cast<const char*>(z_->next_in) - gz_.data());
      // With input left after a member's end, the stream is reset and the bytes that follow must
      // form another member.
      if (used == gz_.size()) {
        z_end_ = true;
      } else if (inflateReset(z_.get()) != Z_OK) {  // a further gzip member follows
        return Fail("gzip: invalid stream");
      }
      if (produced > 0) return true;
      if (z_end_) return false;
      // An empty member yields no bytes and is not the end, so decoding goes on with the next one.
      continue;
    }
    if (rc == Z_OK) {
      if (produced > 0) return true;
      continue;
    }
    // inflate could make no progress because the input ran out before the member was complete.
    if (rc == Z_BUF_ERROR) return Fail("unexpected EOF");
    return Failf("gzip: %s", z_->msg != nullptr ? z_->msg : "invalid stream");
  }
}

Result<void> TarReader::Pull(char* out, size_t n, bool* at_boundary) {
  if (at_boundary != nullptr) *at_boundary = false;
  size_t got = 0;
  while (got < n) {
    if (win_pos_ == win_len_) {
      QUOR_TRY_ASSIGN(bool more, Fill());
      if (!more) {
        // A stream that ends before the first wanted byte may be a proper end; one that ends after
        // some of them cuts a block short and is an error.
        if (got == 0 && at_boundary != nullptr) {
          *at_boundary = true;
          return Ok();
        }
        return Fail("unexpected EOF");
      }
    }
    const size_t take = std::min(n - got, win_len_ - win_pos_);
    if (out != nullptr) std::memcpy(out + got, window_.get() + win_pos_, take);
    win_pos_ += take;
    got += take;
  }
  return Ok();
}

Result<void> TarReader::Skip(uint64_t n) {
  while (n > 0) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(n, kWindow));
    QUOR_TRY(Pull(nullptr, step));
    n -= step;
  }
  return Ok();
}

Result<size_t> TarReader::Read(char* buf, size_t n) {
  if (failed_) return Fail(*failed_);
  // The cap at data_left_ keeps a caller out of the padding and the next header, however large its
  // buffer is.
  const size_t take = static_cast<size_t>(std::min<uint64_t>(n, data_left_));
  if (take == 0) return size_t{0};
  if (auto r = Pull(buf, take); !r) {
    failed_ = r.error();
    return Fail(r.error());
  }
  data_left_ -= take;
  return take;
}

Result<std::optional<TarEntry>> TarReader::Next() {
  if (failed_) return Fail(*failed_);
  auto r = NextInner();
  if (!r) failed_ = r.error();
  return r;
}

Result<std::optional<TarEntry>> TarReader::NextInner() {
  QUOR_TRY(Skip(data_left_ + pad_left_));
  data_left_ = pad_left_ = 0;
  Pending pending;
  char block[kBlock];
  for (;;) {
    bool at_end = false;
    QUOR_TRY(Pull(block, kBlock, &at_end));
    if (at_end || AllZero(block)) {
      if (pending.any) return Fail("tar: metadata without an entry");
      return std::optional<TarEntry>();
    }
    QUOR_TRY(CheckSum(block));
    TarEntry e;
    e.type = block[kType.off];
    QUOR_TRY_ASSIGN(uint64_t mode, Octal(block, kMode, "mode"));
    QUOR_TRY_ASSIGN(e.size, Octal(block, kSize, "size"));
    e.mode = static_cast<uint32_t>(mode & 07777);
    // Set before the rule for types without data, so a link with a pax size still ends up with 0.
    if (pending.size) e.size = *pending.size;
    // Links, devices, directories and FIFOs carry no data, whatever the size field says.
    if (std::string_view("123456").find(e.type) != std::string_view::npos && e.type != '\0') {
      e.size = 0;
    }

    if (e.type == 'x' || e.type == 'L' || e.type == 'K') {
      // Checked before the buffer is allocated, since the size comes from the archive.
      if (e.size > kMaxTarMetadata) return Fail("tar: metadata over 1 MiB");
      std::string data(static_cast<size_t>(e.size), '\0');
      QUOR_TRY(Pull(data.data(), data.size()));
      // Data is padded to whole blocks: 700 bytes leave 188 in the last one, so 324 are skipped.
      // The outer remainder turns 512 into 0 for an exact fit.
      QUOR_TRY(Skip((kBlock - e.size % kBlock) % kBlock));
      pending.any = true;
      if (e.type == 'x') {
        QUOR_TRY(ParsePax(data, pending));
      } else {
        // GNU writes the text with a NUL after it.
        while (!data.empty() && data.back() == '\0') data.pop_back();
        QUOR_TRY_ASSIGN(std::string text, Name(std::move(data), e.type == 'L' ? "long name" : "long link name"));
        (e.type == 'L' ? pending.name : pending.link) = std::move(text);
      }
      continue;
    }

    std::string name = Text(block, kName);
    const std::string_view magic = FieldOf(block, kMagic);
    // The literal is split because "\000" would be read as a single octal escape.
    if (magic == std::string_view("ustar\0" "00", 8)) {
      std::string prefix = Text(block, kPrefix);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    e.name = pending.name ? *pending.name : std::move(name);
    e.link = pending.link ? *pending.link : Text(block, kLink);
    if (pending.sparse) e.type = 'S';
    // From here Read serves the data, and the next call of NextInner skips whatever it left
    // together with the padding.
    data_left_ = e.size;
    pad_left_ = (kBlock - e.size % kBlock) % kBlock;
    return std::optional<TarEntry>(std::move(e));
  }
}

}  // namespace quor::updates
