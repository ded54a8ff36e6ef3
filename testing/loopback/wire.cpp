/*
 * Strict readers for the texts a client sends, built on one idea: decode the text, encode the
 * result again and refuse it unless both texts match. ParseQuery applies this to each name and
 * value and records the first fault while it reads on; DecodeIdentifier builds on the base64
 * reader and splits the bytes at the hash length.
 */
#include "testing/loopback/wire.h"

#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"

namespace quor::loopback {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The decoded text when `raw` is exactly its form encoding; otherwise nullopt.
std::optional<std::string> DecodeExact(std::string_view raw) {
  auto decoded = FormDecode(raw);
  if (!decoded || FormEncode(*decoded) != raw) return std::nullopt;
  return decoded;
}

}  // namespace

std::optional<Bytes> DecodeCanonicalBase64(std::string_view text) {
  auto bytes = util::FromBase64Std(text);
  // "QR==" carries the byte of "QQ==" plus a stray bit, so it can't pass this comparison.
  if (!bytes || util::Base64Std(*bytes) != text) return std::nullopt;
  return *bytes;
}

std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that a byte from 0x80 up gives a shift result of 8 to 15 and not a negative index
  // into kHex.
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> FormDecode(std::string_view text) {
  return util::PercentDecode(text, true);
}

ParsedQuery ParseQuery(std::string_view raw) {
  ParsedQuery q;
  if (raw.empty()) return q;
  std::string previous;
  size_t start = 0;
  // With "<=" a trailing "&" still yields a last, empty pair, which is faulted for lacking "=".
  while (start <= raw.size()) {
    size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view pair = raw.substr(start, end - start);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      if (q.fault.empty()) q.fault = "query pair without \"=\": " + std::string(pair);
    } else {
      auto name = DecodeExact(pair.substr(0, eq));
      auto value = DecodeExact(pair.substr(eq + 1));
      if (!name || !value) {
        if (q.fault.empty()) q.fault = "query pair not form-encoded: " + std::string(pair);
      } else {
        // Equal names pass here; a caller that forbids repeats must check for them, as UpdateCheck
        // does.
        if (!q.pairs.empty() && *name < previous && q.fault.empty()) {
          q.fault = "query names not in ascending order: " + *name + " after " + previous;
        }
        // Copied before the move below empties the name.
        previous = *name;
        q.pairs.emplace_back(std::move(*name), std::move(*value));
      }
    }
    start = end + 1;
  }
  return q;
}

std::optional<HashWithHint> DecodeIdentifier(std::string_view text) {
  auto bytes = DecodeCanonicalBase64(text);
  // Exactly 32 bytes would leave no hint and are refused; 33 give a one-byte hint.
  if (!bytes || bytes->size() <= kHashSize) return std::nullopt;
  return HashWithHint{bytes->substr(0, kHashSize), bytes->substr(kHashSize)};
}

}  // namespace quor::loopback
