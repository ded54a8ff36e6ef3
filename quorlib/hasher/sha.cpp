#include "quorlib/hasher/sha.h"

#include "quorlib/quorlog/log.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace quor::hasher {
namespace {

[[noreturn]] void Fatal(const char* what) {
  quorlog::Logf("critical: hasher: %s", what);
  std::abort();
}

const EVP_MD* Sha256Md() {
  // Fetched once for the life of the process; a fetch per call would look the algorithm
  // up in the provider tables every time.
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) Fatal("EVP_MD_fetch(SHA256) failed");
    return fetched;
  }();
  return md;
}

// The digest context of this thread, reused for every digest it makes: a context of its
// own per call (as EVP_Digest makes) costs two allocations and their release each time.
EVP_MD_CTX* ThreadContext() {
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context context;
  if (context.ctx == nullptr) Fatal("EVP_Digest(SHA256) failed");
  return context.ctx;
}

}  // namespace

Sha256Digest Sha256(BytesView data) {
  Sha256Digest out{};
  unsigned int size = 0;
  EVP_MD_CTX* ctx = ThreadContext();
  if (EVP_DigestInit_ex2(ctx, Sha256Md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &size) != 1 || size != out.size()) {
    Fatal("EVP_Digest(SHA256) failed");
  }
  return out;
}

}  // namespace quor::hasher
