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

}  // namespace

Sha256Digest Sha256(BytesView data) {
  Sha256Digest out{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, Sha256Md(), nullptr) != 1 ||
      size != out.size()) {
    Fatal("EVP_Digest(SHA256) failed");
  }
  return out;
}

}  // namespace quor::hasher
