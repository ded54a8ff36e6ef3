/*
 * Runs HMAC and SHA-256 over OpenSSL contexts that stay open while they are read. An Hmac begins
 * as a duplicate of a keyless template, receives its key in the constructor, takes input through
 * Update and produces each tag by finishing a further duplicate; Sha256Stream reads its digest the
 * same way. The fetched algorithms and the templates are shared by all instances and kept until
 * the process ends. A failed OpenSSL call ends in FatalMac, so callers have no error to check.
 */
#include "quorlib/hasher/hmac.h"

#include "quorlib/quorlog/log.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <utility>

namespace quor::hasher {
namespace {

[[noreturn]] void FatalMac(const char* what) {
  quorlog::Logf("critical: hasher: %s", what);
  std::abort();
}

EVP_MAC* HmacAlgorithm() {
  // A function-local static is initialised once even when several threads arrive together, so no
  // lock is needed here.
  static EVP_MAC* const mac = [] {
    EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (fetched == nullptr) FatalMac("EVP_MAC_fetch(HMAC) failed");
    return fetched;
  }();
  return mac;
}

const EVP_MD* Sha256Algorithm() {
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) FatalMac("EVP_MD_fetch(SHA256) failed");
    return fetched;
  }();
  return md;
}

// A context with the digest set and no key yet; each Hmac duplicates it, which spares the
// parameter lookup of every new HMAC.
const EVP_MAC_CTX* Template(HmacDigest digest) {
  auto make = [](const char* name) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(HmacAlgorithm());
    if (ctx == nullptr) FatalMac("EVP_MAC_CTX_new failed");
    // A length of 0 makes OpenSSL measure the name with strlen, and the end entry marks where the
    // array stops.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(name), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx, params) != 1) FatalMac("EVP_MAC_CTX_set_params failed");
    return ctx;
  };
  // The first call builds both templates, whichever digest it asks for. They must stay without a
  // key, since every Hmac starts from a copy.
  static const EVP_MAC_CTX* const sha256 = make("SHA256");
  static const EVP_MAC_CTX* const sha512 = make("SHA512");
  return digest == HmacDigest::kSha256 ? sha256 : sha512;
}

}  // namespace

Hmac::Hmac(HmacDigest digest, BytesView key)
    : ctx_(EVP_MAC_CTX_dup(Template(digest))),
      size_(digest == HmacDigest::kSha256 ? kHmacSha256Size : kHmacSha512Size) {
  if (ctx_ == nullptr) FatalMac("EVP_MAC_CTX_dup failed");
  // A null key pointer would mean "keep the previous key"; an empty key needs a real one.
  static const unsigned char kNoKey = 0;
  const unsigned char* k = key.empty() ? &kNoKey : UData(key);
  // The null parameter list leaves the digest copied from the template in force.
  if (EVP_MAC_init(ctx_, k, key.size(), nullptr) != 1) FatalMac("EVP_MAC_init failed");
}

Hmac::~Hmac() { EVP_MAC_CTX_free(ctx_); }

// The source keeps a null context, which its destructor may free harmlessly. It can be assigned to
// again, but not fed or read before that.
Hmac::Hmac(Hmac&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)), size_(other.size_) {}

Hmac& Hmac::operator=(Hmac&& other) noexcept {
  // A self-move would otherwise free the context and then store the dangling pointer back.
  if (this != &other) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    size_ = other.size_;
  }
  return *this;
}

Hmac Hmac::Clone() const {
  EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(ctx_);
  if (copy == nullptr) FatalMac("EVP_MAC_CTX_dup failed");
  // The private constructor takes ownership of the copy, which already carries the key.
  return Hmac(copy, size_);
}

void Hmac::Update(BytesView data) {
  if (data.empty()) return;
  if (EVP_MAC_update(ctx_, UData(data), data.size()) != 1) FatalMac("EVP_MAC_update failed");
}

void Hmac::Sum(std::span<uint8_t> out) const {
  // The size must match exactly: a 64-byte buffer for a SHA-256 tag ends the process just as a
  // short one does.
  if (out.size() != size_) FatalMac("Hmac::Sum: output of the wrong size");
  // Finishing a duplicate leaves this one open for more input.
  EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(ctx_);
  if (copy == nullptr) FatalMac("EVP_MAC_CTX_dup failed");
  size_t n = 0;
  const int ok = EVP_MAC_final(copy, out.data(), &n, out.size());
  EVP_MAC_CTX_free(copy);
  if (ok != 1 || n != size_) FatalMac("EVP_MAC_final failed");
}

Bytes Hmac::Sum() const {
  // Sized in advance so that the span overload can write in place and its size check holds.
  Bytes out(size_, '\0');
  Sum(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  return out;
}

Bytes HmacSha256(BytesView key, BytesView data) {
  Hmac h(HmacDigest::kSha256, key);
  h.Update(data);
  return h.Sum();
}

Bytes HmacSha512(BytesView key, BytesView data) {
  Hmac h(HmacDigest::kSha512, key);
  h.Update(data);
  return h.Sum();
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) FatalMac("EVP_MD_CTX_new failed");
  if (EVP_DigestInit_ex(ctx_, Sha256Algorithm(), nullptr) != 1) FatalMac("EVP_DigestInit_ex failed");
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

void Sha256Stream::Update(BytesView data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) FatalMac("EVP_DigestUpdate failed");
}

Sha256Digest Sha256Stream::Sum() const {
  // EVP_DigestFinal_ex closes the context it is given, so the copy is finished and ctx_ can take
  // more input.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, ctx_) != 1) FatalMac("EVP_MD_CTX_copy_ex failed");
  Sha256Digest out{};
  unsigned int n = 0;
  const int ok = EVP_DigestFinal_ex(copy, out.data(), &n);
  EVP_MD_CTX_free(copy);
  if (ok != 1 || n != out.size()) FatalMac("EVP_DigestFinal_ex failed");
  return out;
}

}  // namespace quor::hasher
