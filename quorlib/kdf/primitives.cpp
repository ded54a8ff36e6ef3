#include "quorlib/kdf/primitives.h"

#include "quorlib/quorlog/log.h"
#include "quorlib/secretbox/sodium_init.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>

namespace quor::kdf {
namespace {

// The HKDF algorithm, fetched once for the life of the process. OpenSSL 3.0 can neither
// duplicate an HKDF context nor take a digest object, only a digest name, so each
// derivation makes a fresh context and names SHA-256 in its parameters (the provider finds
// the digest in its method cache).
EVP_KDF* Hkdf() {
  static EVP_KDF* const kdf = [] {
    EVP_KDF* fetched = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (fetched == nullptr) {
      quorlog::Logf("critical: kdf: EVP_KDF_fetch(HKDF) failed");
      std::abort();
    }
    return fetched;
  }();
  return kdf;
}

struct CtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

void* Ptr(BytesView b) { return const_cast<char*>(b.data()); }

}  // namespace

Result<util::SecretBytes> Scrypt(BytesView password, BytesView salt) {
  secretbox::InitSodium();
  static const uint8_t kEmpty = 0;
  const auto* pw = password.empty() ? &kEmpty : UData(password);
  const auto* s = salt.empty() ? &kEmpty : UData(salt);
  util::SecretBytes out(kScryptKeySize);
  if (crypto_pwhash_scryptsalsa208sha256_ll(pw, password.size(), s, salt.size(), kScryptN, kScryptR,
                                            kScryptP, out.data(), out.size()) != 0) {
    return Fail("scrypt failed");
  }
  return out;
}

Result<util::SecretBytes> HkdfSha256(BytesView ikm, BytesView salt, BytesView info, size_t length) {
  if (ikm.empty() || length == 0 || length > 255 * 32) return Fail("HKDF failed");
  std::unique_ptr<EVP_KDF_CTX, CtxFree> ctx(EVP_KDF_CTX_new(Hkdf()));
  if (!ctx) return Fail("HKDF failed");
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, Ptr(ikm), ikm.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, Ptr(salt), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, Ptr(info), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  util::SecretBytes out(length);
  // The context's copy of the key is wiped by OpenSSL when the context is freed.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return Fail("HKDF failed");
  return out;
}

}  // namespace quor::kdf
