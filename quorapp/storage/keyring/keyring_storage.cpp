#include "quorapp/storage/keyring/keyring_storage.h"

#include "quorlib/util/secret.h"

#include <sodium.h>

namespace quor::storage::keyringstorage {

namespace {

constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;

}  // namespace

Result<symmetric::SymmetricKey> KeyringStorageImpl::GetLevel2Secret(std::string_view name) {
  Result<util::SecretBytes> text = provider_->Get(SECTION, name);
  if (!text) {
    return Fail(
        text.error().WithText(Sprintf("Error reading level2 key: %s", text.error().c_str())));
  }
  if (sodium_init() < 0) return Fail("Error decoding level2 key: libsodium unavailable");
  // Room for any decoding of the text; the key must come out at exactly 32 bytes.
  util::SecretBytes raw(text->size() + 1);
  size_t length = 0;
  // With no end pointer the whole text must be valid base64 with its padding.
  if (sodium_base642bin(raw.data(), raw.size(), reinterpret_cast<const char*>(text->data()),
                        text->size(), nullptr, &length, nullptr, kVariant) != 0) {
    return Fail("Error decoding level2 key: illegal base64 data");
  }
  if (length != symmetric::kKeySize) {
    return Failf("Error decoding level2 key: decoded key is %zu bytes, not %zu", length,
                 symmetric::kKeySize);
  }
  return symmetric::NewFromBytes(raw.view().substr(0, symmetric::kKeySize));
}

Result<void> KeyringStorageImpl::StoreLevel2Secret(std::string_view name,
                                                   const symmetric::SymmetricKey& key) {
  if (sodium_init() < 0) return Fail("libsodium unavailable");
  util::SecretBytes raw = key.Marshall();
  util::SecretBytes text(sodium_base64_ENCODED_LEN(symmetric::kKeySize, kVariant));
  sodium_bin2base64(reinterpret_cast<char*>(text.data()), text.size(), raw.data(), raw.size(),
                    kVariant);
  // The encoder ends the text with a NUL, which is no part of the stored value.
  return provider_->Set(SECTION, name, text.view().substr(0, text.size() - 1));
}

std::shared_ptr<AccountSecretStorage> New() { return NewWithProvider(keyring::PlatformProvider()); }

std::shared_ptr<AccountSecretStorage> NewWithProvider(std::shared_ptr<keyring::Provider> provider) {
  return std::make_shared<KeyringStorageImpl>(std::move(provider));
}

}  // namespace quor::storage::keyringstorage
