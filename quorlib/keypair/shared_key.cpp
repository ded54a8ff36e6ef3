/*
 * Seals and opens secret boxes under one shared key, with Encrypt and Decrypt each first asking
 * whether the key was refused.
 */
#include "quorlib/keypair/shared_key.h"

#include "quorlib/secretbox/secretbox.h"

namespace quor::keypair {

Result<SharedKeyArray> SharedKeyArray::FromBytes(util::SecretBytes key) {
  if (key.size() != kSize) return Failf("SharedKeyArray: key of %zu bytes, want 32", key.size());
  return SharedKeyArray(std::move(key));
}

Result<Bytes> SharedKeyArray::Encrypt(BytesView message) const {
  // Comes before key_ is read, because a refused object holds no key bytes to seal under.
  if (refused_) return Fail(*refused_);
  return secretbox::EasySeal(message, key_.view());
}

Result<Bytes> SharedKeyArray::Decrypt(BytesView box) const {
  if (refused_) return Fail(*refused_);
  auto message = secretbox::EasyOpen(box, key_.view());
  if (!message) return Fail("secretbox.EasyOpen failed");
  return std::move(*message);
}

}  // namespace quor::keypair
