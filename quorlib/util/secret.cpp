#include "quorlib/util/secret.h"

#include <openssl/crypto.h>
#include <sodium.h>

#include <cstring>

namespace quor::util {

void Zero(std::span<uint8_t> buffer) {
  if (!buffer.empty()) sodium_memzero(buffer.data(), buffer.size());
}

void Zero(std::span<char> buffer) {
  if (!buffer.empty()) sodium_memzero(buffer.data(), buffer.size());
}

SecretBytes::SecretBytes(size_t size) : data_(size, 0) {}

SecretBytes::SecretBytes(BytesView bytes) : data_(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_.data(), bytes.data(), bytes.size());
}

SecretBytes::~SecretBytes() { Zero(data_); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)) {
  other.data_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Zero(data_);
    data_ = std::move(other.data_);
    other.data_.clear();
  }
  return *this;
}

void SecretBytes::Clear() {
  Zero(data_);
  data_.clear();
}

void SecretBytes::Reset(size_t size) {
  Clear();
  // A fresh allocation: growing in place could leave an unwiped copy behind.
  std::vector<uint8_t>(size, 0).swap(data_);
}

bool SecretBytes::Equals(BytesView other) const {
  if (other.size() != data_.size()) return false;
  if (data_.empty()) return true;
  // OpenSSL's comparison takes the same time whatever the contents, as libsodium's does,
  // at about a third of its cost: the process token is compared on every call.
  return CRYPTO_memcmp(data_.data(), other.data(), data_.size()) == 0;
}

}  // namespace quor::util
