/*
 * Makes and checks Ed25519 signatures bound to a context: the bytes signed are context, "*" and
 * message, and the signature carries context, "*", a version byte, "*" and 64 raw bytes.
 * SignDetached builds both. The two verify functions differ only in how the signed bytes are laid
 * out, by copy or in the caller's buffer, and then share VerifyLaidOut, which checks format,
 * context, version and sizes before it calls libsodium.
 */
#include "quorlib/signkeypair/sign.h"

#include "quorlib/secretbox/sodium_init.h"
#include "quorlib/util/strconv.h"

#include <sodium.h>

#include <cstring>

namespace quor::signkeypair {
namespace {

static_assert(kPublicKeySize == crypto_sign_PUBLICKEYBYTES);
static_assert(kSecretKeySize == crypto_sign_SECRETKEYBYTES);
static_assert(kSeedSize == crypto_sign_SEEDBYTES);
static_assert(kSignatureSize == crypto_sign_BYTES);

constexpr char kSeparator = '*';
constexpr uint8_t kVersion = 1;

// Length of a valid UTF-8 sequence starting at s[i], or 0.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  uint32_t cp = 0;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, and bytes above 0xF4 would pass
  // U+10FFFF, so neither counts as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Smallest code point for each length, indexed by n. E0 80 80 decodes to 0, below 0x800, and is
  // refused as overlong; surrogates are refused too.
  const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// A double-quoted text with escapes, for error messages: printable ASCII and valid UTF-8 as
// they are, the usual backslash escapes, and \xNN for any other byte.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = Utf8SequenceLength(s, i);
      if (n > 0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    util::AppendEscapedByte(out, c);
    // An invalid byte advances by one only, so the bytes after it are examined afresh.
    ++i;
  }
  out.push_back('"');
  return out;
}

// context | "*" | message: the bytes that are signed.
Bytes SignedBytes(std::string_view context, BytesView message) {
  Bytes out;
  out.reserve(context.size() + 1 + message.size());
  out.append(context);
  out.push_back(kSeparator);
  out.append(message);
  return out;
}

}  // namespace

Result<Bytes> SignDetached(BytesView secret_key, BytesView message, std::string_view context) {
  // The verifier cuts the signature at its first "*", so a context holding one could not be
  // matched. It would also blur the signed bytes: "a*b" with "c" equals "a" with "b*c".
  if (context.find(kSeparator) != std::string_view::npos) {
    return Fail("SignDetached: context must not contain \"*\"");
  }
  // crypto_sign_detached takes no key length and reads 64 bytes, so a short key must be stopped
  // here.
  if (secret_key.size() != kSecretKeySize) {
    return Failf("libsodium returned error signing: secret key is %zu bytes, not %zu",
                 secret_key.size(), kSecretKeySize);
  }
  secretbox::InitSodium();
  const Bytes to_sign = SignedBytes(context, message);
  Bytes signature;
  signature.reserve(context.size() + kSignatureOverhead);
  signature.append(context);
  signature.push_back(kSeparator);
  signature.push_back(static_cast<char>(kVersion));
  signature.push_back(kSeparator);
  const size_t head = signature.size();
  signature.resize(head + kSignatureSize);
  if (crypto_sign_detached(UData(signature) + head, nullptr, UData(to_sign), to_sign.size(),
                           UData(secret_key)) != 0) {
    return Fail("libsodium returned error signing");
  }
  return signature;
}

namespace {

// The checks of SignVerifyDetached over `signed_bytes`, which already holds
// context | "*" | message.
Result<void> VerifyLaidOut(BytesView public_key, BytesView signed_bytes, BytesView signature,
                           std::string_view context) {
  // Split at the first two "*" only: the signature field may itself contain "*".
  const size_t first = signature.find(kSeparator);
  // For context "ctx" the separators are at 3 and 5, the version at 4 and the raw signature from
  // 6.
  const size_t second =
      first == BytesView::npos ? BytesView::npos : signature.find(kSeparator, first + 1);
  if (second == BytesView::npos) {
    const int parts = first == BytesView::npos ? 1 : 2;
    return Failf("SignVerifyDetached failed: unknown signature format (found %d parts)", parts);
  }
  const BytesView found_context = signature.substr(0, first);
  const BytesView version_field = signature.substr(first + 1, second - first - 1);
  const BytesView sig = signature.substr(second + 1);

  if (found_context != context) {
    return Failf("SignVerifyDetached: Context %s != %s", Quote(found_context).c_str(),
                 Quote(context).c_str());
  }
  // An empty version field counts as 0 and so fails the version check, not the length check below.
  const int version = version_field.empty() ? 0 : static_cast<unsigned char>(version_field[0]);
  if (version != kVersion) {
    return Failf("SignVerifyDetached: Unknown signature version %d", version);
  }
  // One version byte exactly: extra bytes there would give one signature many encodings.
  if (version_field.size() != 1) {
    return Failf(
        "SignVerifyDetached failed: unknown signature format (version field of %zu "
        "bytes)",
        version_field.size());
  }
  // %s needs a terminated string, which a view does not promise.
  const std::string context_text(context);
  // libsodium reads both through bare pointers at fixed sizes, so the lengths must be settled
  // before the call.
  if (sig.size() != kSignatureSize || public_key.size() != kPublicKeySize) {
    return Failf("SignVerifyDetached: Error verifying signature for context %s version %d",
                 context_text.c_str(), version);
  }
  secretbox::InitSodium();
  if (crypto_sign_verify_detached(UData(sig), UData(signed_bytes), signed_bytes.size(),
                                  UData(public_key)) != 0) {
    return Failf("SignVerifyDetached: Error verifying signature for context %s version %d",
                 context_text.c_str(), version);
  }
  return Ok();
}

}  // namespace

Result<void> SignVerifyDetached(BytesView public_key, BytesView message, BytesView signature,
                                std::string_view context) {
  // The temporary lives until the call returns, so the view passed on stays valid.
  return VerifyLaidOut(public_key, SignedBytes(context, message), signature, context);
}

// The caller leaves context.size() + 1 bytes ahead of the message, 22 for a 21-character context;
// they are overwritten even if verification then fails. Neither context nor signature may lie in
// that gap.
Result<void> SignVerifyDetachedInPlace(BytesView public_key, std::span<char> laid_out,
                                       BytesView signature, std::string_view context) {
  if (laid_out.size() < context.size() + 1) {
    return Failf("SignVerifyDetached failed: %zu bytes leave no room for context %s",
                 laid_out.size(), Quote(context).c_str());
  }
  std::memcpy(laid_out.data(), context.data(), context.size());
  laid_out[context.size()] = kSeparator;
  return VerifyLaidOut(public_key, BytesView(laid_out.data(), laid_out.size()), signature,
                       context);
}

}  // namespace quor::signkeypair
