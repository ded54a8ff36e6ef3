/*
 * Packs, parses and checks the account event. newEventPartAccount reads the main parts in the
 * order partsAsByteArrays writes them, and deserializeAuxiliary does the same for
 * auxiliaryAsByteArrays, so each pair must change together. verify judges the header first,
 * looking up the parent server through the event's backend, and then the body: the name goes to
 * VerifyUsername, which decodes it to code points before it counts them, and the token is checked
 * for its size.
 */
#include "quorlib/events/account.h"

#include "quorlib/events/backend.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/quorerr/no_rows.h"
#include "quorlib/util/idtext.h"

#include <optional>
#include <vector>

namespace quor::events {
namespace {

constexpr size_t kMinUsernameChars = 3;
constexpr size_t kMaxUsernameChars = 60;

// Decodes strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) into code
// points; nullopt when the text is not valid.
std::optional<std::vector<char32_t>> DecodeUtf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Plain char may be signed: without the cast a byte such as 0xC3 could turn negative and pass
    // for ASCII in the test below.
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len;
    char32_t cp;
    // The smallest code point that needs `len` bytes. A smaller result means an overlong form: C0
    // 80 decodes to 0, which is below 0x80, and is refused.
    char32_t min;
    if (b0 < 0x80) {
      len = 1, cp = b0, min = 0;
    } else if ((b0 & 0xe0) == 0xc0) {
      len = 2, cp = b0 & 0x1f, min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
      len = 3, cp = b0 & 0x0f, min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    // `i` is below the size here, so the subtraction cannot wrap. A text that ends inside a
    // sequence is refused before the missing bytes are read.
    if (s.size() - i < len) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: C3 A9 gives 0x03 << 6 | 0x29, which is 0xE9.
      cp = cp << 6 | (b & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The Unicode White_Space property.
bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string HexUpper(BytesView b) {
  std::string h = util::HexLower(b);
  for (char& c : h) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return h;
}

}  // namespace

Result<void> VerifyUsername(std::string_view username) {
  // The length check below would refuse the empty name too; testing it first gives it a message of
  // its own.
  if (username.empty()) return Fail("Username should be at least one character");
  auto chars = DecodeUtf8(username);
  if (!chars) return Fail("Username should be valid utf8");
  // Code points are counted, not bytes: three two-byte characters take 6 bytes and pass as 3.
  if (chars->size() < kMinUsernameChars || chars->size() > kMaxUsernameChars) {
    return Fail("Username should be between 3 and 60 characters");
  }
  for (char32_t c : *chars) {
    if (IsWhiteSpace(c)) return Fail("Username should not contain whitespace");
  }
  return Ok();
}

std::vector<Bytes> EventPartAccount::auxiliaryAsByteArrays() const {
  return {Auxiliary.EncryptedLevel2SecretKey, Auxiliary.AuthPubKey};
}

Result<void> EventPartAccount::deserializeAuxiliary(std::span<const BytesView> parts) {
  PartReader r(parts);
  Auxiliary.EncryptedLevel2SecretKey = r.ReadBytes();
  Auxiliary.AuthPubKey = r.ReadBytes();
  return r.Done();
}

std::string_view EventPartAccount::eventType() const { return kinds::EventPartAccount; }

std::vector<Bytes> EventPartAccount::partsAsByteArrays() const { return {Username, ClientToken}; }

Result<void> EventPartAccount::verify(const Event& event) const {
  const EventHeader& h = event.Header;
  if (!h.PrevHash.empty()) return Fail("Accounts shouldn't have a PrevHash");
  if (auto server = event.backend().FindServerByHash(h.ParentHash); !server) {
    // A failure to look is no verdict on the event: pass it on so it can be tried again.
    if (!quorerr::IsNotFound(server.error())) return Fail(server.error().Wrap("FindServerByHash"));
    return Failf("Server not found: %s", HexUpper(h.ParentHash).c_str());
  }
  if (!h.AuthorHash.empty()) return Fail("Accounts shouldn't have a AuthorHash");
  QUOR_TRY(VerifyUsername(Username));
  // Parsing takes a token of whatever length it finds, so this is where a wrong size is caught.
  if (ClientToken.size() != kClientTokenSize) {
    return Failf("ClientToken must be %zu bytes", kClientTokenSize);
  }
  return Ok();
}

Result<std::shared_ptr<EventPartMain>> newEventPartAccount(std::span<const BytesView> parts) {
  return ParseMainPart<EventPartAccount>(parts, [](EventPartAccount& p, PartReader& r) {
    p.Username = r.ReadText();
    p.ClientToken = r.ReadBytes();
  });
}

}  // namespace quor::events
