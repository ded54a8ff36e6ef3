#include "quorlib/kdf/kdf.h"

#include "quorlib/hasher/sha.h"
#include "quorlib/kdf/primitives.h"
#include "quorlib/secretbox/secretbox.h"
#include "quorlib/util/canonical.h"

namespace quor::kdf {
namespace {

constexpr size_t kDerivedSize = 32;

// The salt followed by a label: the HKDF salt of one of the two derived secrets.
Bytes LabelledSalt(BytesView salt, std::string_view label) {
  Bytes out(salt);
  out.append(label);
  return out;
}

}  // namespace

void DerivedKey::Clear() {
  pair_.Clear();
  util::Zero(level1_.span());
}

Result<Bytes> DerivedKey::Decrypt(BytesView box) const {
  auto message = secretbox::EasyOpen(box, level1_.view());
  if (!message) return Fail("secretbox.EasyOpen failed");
  return std::move(*message);
}

Result<Bytes> DerivedKey::Encrypt(BytesView message) const {
  return secretbox::EasySeal(message, level1_.view());
}

Result<Bytes> DerivedKey::Sign(BytesView message, std::string_view context) const {
  return pair_.Sign(message, context);
}

Result<DerivedKey> NewDerivedKey(std::string_view user_name, std::string_view domain,
                                 std::string_view password) {
  const Bytes salt = hasher::Sha256Bytes(util::JoinStringToBeSigned({user_name, domain}));
  // Every secret below lives in a self-wiping buffer, so each way out wipes it.
  QUOR_TRY_ASSIGN(util::SecretBytes master, Scrypt(password, salt));
  QUOR_TRY_ASSIGN(util::SecretBytes seed,
                  HkdfSha256(master.view(), LabelledSalt(salt, "seed"), "", kDerivedSize));
  QUOR_TRY_ASSIGN(util::SecretBytes level1,
                  HkdfSha256(master.view(), LabelledSalt(salt, "secret"), "", kDerivedSize));
  QUOR_TRY_ASSIGN(signkeypair::SignKeyPair pair, signkeypair::NewFromSeed(seed.view()));
  return DerivedKey(std::move(pair), std::move(level1));
}

}  // namespace quor::kdf
