#include "quorlib/util/idtext.h"

#include "quorlib/util/hex.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace quor::util {
namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The two characters of every 10 bits, so that a group of 5 bytes is written in four steps.
constexpr std::array<std::array<char, 2>, 1024> kBase32Pairs = [] {
  std::array<std::array<char, 2>, 1024> pairs{};
  for (size_t v = 0; v < 1024; ++v) pairs[v] = {kBase32Alphabet[v >> 5], kBase32Alphabet[v & 31]};
  return pairs;
}();

// Appends standard base32 of `data`, with "=" padding to a multiple of 8 characters when
// `pad`.
void AppendBase32(std::string& out, BytesView data, bool pad) {
  // Every group of 8 characters is written in place; the padding is there from the start.
  const size_t start = out.size();
  out.resize(start + (data.size() + 4) / 5 * 8, '=');
  char* o = out.data() + start;
  const unsigned char* p = UData(data);
  size_t i = 0;
  // Whole groups of 5 bytes, then the last, shorter one.
  for (; i + 5 <= data.size(); i += 5, o += 8) {
    const uint64_t block = uint64_t{p[i]} << 32 | uint64_t{p[i + 1]} << 24 |
                           uint64_t{p[i + 2]} << 16 | uint64_t{p[i + 3]} << 8 | p[i + 4];
    for (size_t j = 0; j < 4; ++j) {
      std::memcpy(o + 2 * j, kBase32Pairs[(block >> (30 - 10 * j)) & 1023].data(), 2);
    }
  }
  for (; i < data.size(); i += 5, o += 8) {
    const size_t n = data.size() - i;
    uint64_t block = 0;
    for (size_t j = 0; j < 5; ++j) block = (block << 8) | (j < n ? p[i + j] : 0);
    // 1..5 bytes give 2, 4, 5, 7, 8 significant characters.
    static constexpr size_t kChars[] = {0, 2, 4, 5, 7, 8};
    for (size_t j = 0; j < kChars[n]; ++j) o[j] = kBase32Alphabet[(block >> (35 - 5 * j)) & 31];
  }
  if (!pad) out.resize(start + (data.size() * 8 + 4) / 5);
}

// The value of a base32 character, or -1.
int Base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

std::unexpected<Error> Base32Error(size_t at) {
  return Failf("illegal base32 data at input byte %zu", at);
}

// Strict standard base32: a multiple of 8 characters, upper case alphabet only, "=" only
// at the end of the last block and only in the counts that a writer produces (6, 4, 3, 1),
// and unused low bits of the last character zero. So every byte string has exactly one text.
Result<Bytes> Base32Decode(std::string_view text) {
  if (text.size() % 8 != 0) return Base32Error(text.size() / 8 * 8);
  Bytes out;
  out.reserve(text.size() / 8 * 5);
  for (size_t i = 0; i < text.size(); i += 8) {
    const std::string_view block = text.substr(i, 8);
    size_t chars = 8;
    while (chars > 0 && block[chars - 1] == '=') --chars;
    const bool last = i + 8 == text.size();
    if (chars < 8 && !last) return Base32Error(i + chars);
    // Characters to bytes: 2->1, 4->2, 5->3, 7->4, 8->5; other counts are not written.
    static constexpr int kBytes[] = {-1, -1, 1, -1, 2, 3, -1, 4, 5};
    if (kBytes[chars] < 0) return Base32Error(i + chars);
    uint64_t acc = 0;
    for (size_t j = 0; j < chars; ++j) {
      const int v = Base32Value(block[j]);
      if (v < 0) return Base32Error(i + j);
      acc = (acc << 5) | static_cast<uint64_t>(v);
    }
    const size_t n = static_cast<size_t>(kBytes[chars]);
    const size_t spare = chars * 5 - n * 8;
    if ((acc & ((uint64_t{1} << spare) - 1)) != 0) return Base32Error(i + chars - 1);
    acc >>= spare;
    for (size_t j = 0; j < n; ++j)
      out.push_back(static_cast<char>((acc >> (8 * (n - 1 - j))) & 0xff));
  }
  return out;
}

std::string Base64Encode(BytesView data, int variant) {
  const size_t len = sodium_base64_encoded_len(data.size(), variant);  // counts the final NUL
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), out.size(), UData(data), data.size(), variant);
  out.resize(len - 1);
  return out;
}

// Strict base64 of the given variant: the whole text must be valid, padding included, and
// unused low bits zero.
Result<Bytes> Base64Decode(std::string_view text, int variant) {
  Bytes out(text.size() / 4 * 3 + 3, '\0');
  size_t n = 0;
  const char* end = nullptr;
  if (sodium_base642bin(UData(out), out.size(), text.data(), text.size(), nullptr, &n, &end,
                        variant) != 0 ||
      end != text.data() + text.size()) {
    const size_t at = end == nullptr ? 0 : static_cast<size_t>(end - text.data());
    return Failf("illegal base64 data at input byte %zu", at);
  }
  out.resize(n);
  return out;
}

// `text` without carriage returns and line feeds.
std::string WithoutLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// The value of a URL-safe base64 character, or -1.
int Base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Decodes `text` in groups of `group` characters of `bits` bits each, up to the first group
// that does not decode; `bytes_for[n]` is the bytes that n characters before the padding
// give, or -1 when no writer produces n. Unused low bits are dropped unchecked.
template <size_t kGroup>
Bytes DecodeGroupsLeniently(std::string_view text, int (*value)(char), int bits,
                            const int (&bytes_for)[kGroup + 1]) {
  Bytes out;
  out.reserve(text.size() / kGroup * static_cast<size_t>(bytes_for[kGroup]));
  for (size_t i = 0; i + kGroup <= text.size(); i += kGroup) {
    const std::string_view block = text.substr(i, kGroup);
    size_t chars = block.find('=');
    if (chars == std::string_view::npos) chars = kGroup;
    if (chars < kGroup) {
      // Padding ends the text: only "=" may follow in this group, and no group after it.
      if (block.find_first_not_of('=', chars) != std::string_view::npos) break;
      if (i + kGroup != text.size()) break;
    }
    if (bytes_for[chars] < 0) break;
    uint64_t acc = 0;
    bool bad = false;
    for (size_t j = 0; j < chars; ++j) {
      const int v = value(block[j]);
      if (v < 0) {
        bad = true;
        break;
      }
      acc = (acc << bits) | static_cast<uint64_t>(v);
    }
    if (bad) break;
    const size_t n = static_cast<size_t>(bytes_for[chars]);
    acc >>= chars * static_cast<size_t>(bits) - n * 8;
    for (size_t j = 0; j < n; ++j)
      out.push_back(static_cast<char>((acc >> (8 * (n - 1 - j))) & 0xff));
  }
  return out;
}

}  // namespace

Bytes IDFromUserStrLenient(std::string_view text) {
  std::string clean = WithoutLineEnds(text);
  if (clean.size() % 8 != 0) clean.append(8 - clean.size() % 8, '=');
  static constexpr int kBytes[] = {-1, -1, 1, -1, 2, 3, -1, 4, 5};
  return DecodeGroupsLeniently<8>(clean, Base32Value, 5, kBytes);
}

Bytes IDFromStr64Lenient(std::string_view text) {
  static constexpr int kBytes[] = {-1, -1, 1, 2, 3};
  return DecodeGroupsLeniently<4>(WithoutLineEnds(text), Base64URLValue, 6, kBytes);
}

std::string UserStrFromID(BytesView id) {
  std::string text;
  AppendBase32(text, id, /*pad=*/false);
  return text;
}

void AppendUserStrFromID(std::string& out, BytesView id) { AppendBase32(out, id, /*pad=*/false); }

Result<Bytes> IDFromUserStr(std::string_view text) {
  // padId: "=" up to the next multiple of 8.
  std::string padded(text);
  if (padded.size() % 8 != 0) padded.append(8 - padded.size() % 8, '=');
  return Base32Decode(padded);
}

std::string Str64FromID(BytesView id) { return Base64Encode(id, sodium_base64_VARIANT_URLSAFE); }

Result<Bytes> IDFromStr64(std::string_view text) {
  return Base64Decode(text, sodium_base64_VARIANT_URLSAFE);
}

std::string Base64Std(BytesView data) { return Base64Encode(data, sodium_base64_VARIANT_ORIGINAL); }

Result<Bytes> FromBase64Std(std::string_view text) {
  return Base64Decode(text, sodium_base64_VARIANT_ORIGINAL);
}

Result<Bytes> FromHex(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = HexDigitValue(text[i]);
    if (hi < 0) return Failf("invalid hex byte at input byte %zu", i);
    const int lo = HexDigitValue(text[i + 1]);
    if (lo < 0) return Failf("invalid hex byte at input byte %zu", i + 1);
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (text.size() % 2 != 0) return Fail("odd length hex string");
  return out;
}

}  // namespace quor::util
