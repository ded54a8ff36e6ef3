#include "quorlib/util/canonical.h"

#include "quorlib/util/strconv.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstring>

namespace quor::util {
namespace {

constexpr char kNul = '\0';

size_t DecimalDigits(uint64_t n) {
  size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

// True when `text` is exactly the shortest decimal form of `n` (no sign, no leading zero):
// what the writer would have put in the header.
bool IsCanonicalLength(std::string_view text, uint64_t n) {
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  return text == std::string_view(buf, static_cast<size_t>(end - buf));
}

// The index of the first of two consecutive NULs in `data`, or npos.
size_t FindDoubleNul(BytesView data) {
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p + 1 < end) {
    const char* nul =
        static_cast<const char*>(std::memchr(p, kNul, static_cast<size_t>(end - p - 1)));
    if (nul == nullptr) break;
    if (nul[1] == kNul) return static_cast<size_t>(nul - data.data());
    p = nul + 2;  // nul[1] is not a NUL, so no pair can start there
  }
  return BytesView::npos;
}

// A length text of a header: its value by the number parser's rules, and whether the text
// is the writer's own form of that value. Short texts of digits only take a fast path.
struct Length {
  int64_t value;
  bool canonical;
};
Result<Length> ParseLength(BytesView text) {
  if (!text.empty() && text.size() <= 18 && (text[0] != '0' || text.size() == 1)) {
    int64_t value = 0;  // 18 digits cannot overflow
    bool digits = true;
    for (char c : text) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      value = value * 10 + (c - '0');
    }
    if (digits) return Length{value, true};
  }
  QUOR_TRY_ASSIGN(int64_t value, Atoi(text));
  return Length{value, value >= 0 && IsCanonicalLength(text, static_cast<uint64_t>(value))};
}

// The joined form is written into a buffer of its final size: the length texts, a NUL
// after each and one more, then the parts with a NUL between each two.
template <class Parts>
Bytes Join(const Parts& parts) {
  size_t size = 1;
  size_t count = 0;
  for (const auto& p : parts) {
    size += DecimalDigits(p.size()) + 1 + p.size();
    ++count;
  }
  if (count > 0) size += count - 1;
  Bytes out(size, kNul);
  char* at = out.data();
  for (const auto& p : parts) {
    at = std::to_chars(at, out.data() + size, p.size()).ptr;
    ++at;  // the NUL after the length
  }
  ++at;  // the NUL that ends the lengths
  bool first = true;
  for (const auto& p : parts) {
    if (!first) ++at;  // the NUL between two parts
    first = false;
    if (!p.empty()) std::memcpy(at, p.data(), p.size());
    at += p.size();
  }
  return out;
}

}  // namespace

Bytes JoinStringToBeSigned(std::span<const BytesView> parts) { return Join(parts); }
Bytes JoinStringToBeSigned(std::initializer_list<BytesView> parts) { return Join(parts); }
Bytes JoinStringToBeSigned(const std::vector<Bytes>& parts) { return Join(parts); }

Result<std::vector<BytesView>> SplitStringToBeSigned(BytesView data) {
  std::vector<BytesView> parts;
  const size_t end = FindDoubleNul(data);
  if (end == BytesView::npos) return parts;  // the empty list, as is any input without "\0\0"
  const BytesView header = data.substr(0, end);
  const BytesView body = data.substr(end + 2);
  parts.reserve(static_cast<size_t>(std::count(header.begin(), header.end(), kNul)) + 1);

  // The header's length texts, separated by single NULs. `canonical` stays true while every
  // text is the writer's form of its value and every separator in the body is a NUL: that
  // is, while re-encoding the parts would give `data` back. Checking in place gives the
  // same answer as re-encoding and comparing, without building a second copy.
  bool canonical = true;
  size_t position = 0;  // in `body`; may end at body.size() + 1
  size_t start = 0;
  while (true) {
    size_t nul = header.find(kNul, start);
    BytesView text = header.substr(start, nul == BytesView::npos ? BytesView::npos : nul - start);
    QUOR_TRY_ASSIGN(const Length length, ParseLength(text));
    if (length.value < 0) return Failf("invalid length %" PRId64, length.value);
    const uint64_t n = static_cast<uint64_t>(length.value);
    // position <= body.size() + 1 always; written so that nothing can overflow.
    if (position > body.size() || n > body.size() - position) {
      return Failf("invalid length %" PRId64, length.value);
    }
    if (!length.canonical) canonical = false;
    if (position > 0 && body[position - 1] != kNul) canonical = false;
    parts.push_back(body.substr(position, n));
    position += n + 1;
    if (nul == BytesView::npos) break;
    start = nul + 1;
  }
  if (position != body.size() + 1) {
    return Failf("invalid final position %zu", position);
  }
  if (!canonical) return Fail("split error");
  return parts;
}

bool PeekOneArray(BytesView data, std::vector<BytesView>& parts, size_t& size) {
  parts.clear();
  // The header ends at the first double NUL, as where the stream reader stops. The reader
  // accepts only lengths in the writer's form: 1 to 18 digits without a leading zero (a
  // longer length cannot be held in memory), separated by single NULs; anything else is
  // refused. No NUL ends the length texts or starts one after the first: that would be an
  // earlier double NUL.
  const size_t header_end = FindDoubleNul(data);
  if (header_end == BytesView::npos || header_end == 0) return false;
  const char* const begin = data.data();
  const char* const texts_end = begin + header_end;
  const char* p = begin;
  size_t position = header_end + 2;  // in `data`, never past its end
  for (;;) {
    const char* const text = p;
    uint64_t n = 0;  // wraps only past 18 digits, which are refused
    while (p != texts_end && static_cast<unsigned char>(*p - '0') < 10) {
      n = n * 10 + static_cast<uint64_t>(*p++ - '0');
    }
    const size_t digits = static_cast<size_t>(p - text);
    if (digits == 0 || digits > 18 || (*text == '0' && digits > 1)) return false;
    if (!parts.empty()) {  // the separator before every part but the first
      if (position == data.size() || data[position] != kNul) return false;
      ++position;
    }
    if (n > data.size() - position) return false;
    parts.emplace_back(begin + position, static_cast<size_t>(n));
    position += static_cast<size_t>(n);
    if (p == texts_end) break;
    if (*p != kNul) return false;
    ++p;
  }
  size = position;
  return true;
}

Result<std::vector<Bytes>> ReadOneArray(Reader& stream) {
  // 0. Bytes held in memory are parsed in place. Whatever that parse refuses is read again
  // below, which gives the error and consumes what the stream reader does.
  if (const std::optional<BytesView> held = stream.Held()) {
    std::vector<BytesView> views;
    size_t size = 0;
    if (PeekOneArray(*held, views, size)) {
      std::vector<Bytes> parts(views.begin(), views.end());
      stream.Consume(size);
      return parts;
    }
  }

  // 1. The header, up to and including its closing double NUL. At most 2 bytes per read,
  // and 1 after a NUL, so that not one byte past the header is taken.
  Bytes header;
  while (header.size() < 2 || header[header.size() - 1] != kNul ||
         header[header.size() - 2] != kNul) {
    const size_t want = (!header.empty() && header.back() == kNul) ? 1 : 2;
    char buf[2];
    Result<size_t> k = stream.Read(buf, want);
    // A read of no bytes without an error means the stream has nothing more to give.
    Error failure = EndOfStream;
    if (k && *k > 0 && *k <= want) {
      header.append(buf, *k);
      continue;
    }
    if (!k)
      failure = k.error();
    else if (*k > want)
      failure = Error::New("read returned more bytes than asked for");
    if (header.empty() && failure == EndOfStream) return Fail(EndOfStream);
    return Fail(failure.Wrap("ReadByte"));
  }

  // 2. The parts, one per length text of the header without its closing double NUL.
  const BytesView texts = BytesView(header).substr(0, header.size() - 2);
  bool canonical = true;  // as in SplitStringToBeSigned: lengths in writer's form, NUL separators
  std::vector<Bytes> parts;
  size_t start = 0;
  while (true) {
    size_t nul = texts.find(kNul, start);
    BytesView text = texts.substr(start, nul == BytesView::npos ? BytesView::npos : nul - start);
    Result<Length> length = ParseLength(text);
    if (!length) return Fail(length.error().Wrap("Atoi"));
    if (length->value < 0) return Failf("Bad length: %" PRId64, length->value);
    if (!length->canonical) canonical = false;
    Bytes& part = parts.emplace_back();
    Result<void> full = ReadFull(stream, static_cast<size_t>(length->value), part);
    if (!full) return Fail(full.error().Wrap("ReadFull"));
    if (nul == BytesView::npos) break;
    Bytes separator;
    Result<void> sep = ReadFull(stream, 1, separator);
    if (!sep) return Fail(sep.error().Wrap("ReadFull 1byte"));
    if (separator[0] != kNul) canonical = false;
    start = nul + 1;
  }
  if (!canonical) return Fail("Reserialization error");
  return parts;
}

}  // namespace quor::util
