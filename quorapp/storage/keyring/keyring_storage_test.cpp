/*
 * Checks the translation between a 32-byte key and its credential text, in both directions,
 * against an in-memory provider. Tests seed or inspect the provider's entry directly, so the
 * stored form is pinned apart from the code that reads it back. The failure tests compare error
 * texts or the error's identity.
 */
#include "quorapp/storage/keyring/keyring_storage.h"

#include <gtest/gtest.h>

#include "quorlib/util/idtext.h"
#include "testing/keyring/test_support.h"

namespace quor::storage::keyringstorage {
namespace {

using testing::MemoryProvider;

const std::string kName = "0123456789abcdef0123456789abcdef";
const std::string kTarget = "SecretStorage::" + kName;

// Gives 0xF0 to 0xFF, then 0x00 to 0x0F: at i = 16 the sum is 0x100 and the cast keeps the low
// byte. High bytes and a NUL thus go through the encoding and back.
Bytes KeyBytes() {
  Bytes raw;
  for (int i = 0; i < 32; ++i) raw.push_back(static_cast<char>(0xF0 + i));
  return raw;
}

TEST(KeyringStorageTest, KeepsTheKeyAsBase64UnderTheTargetAndReadsItBack) {
  auto provider = std::make_shared<MemoryProvider>();
  auto s = NewWithProvider(provider);
  ASSERT_TRUE(s->StoreLevel2Secret(kName, symmetric::NewFromBytes(KeyBytes())).has_value());

  std::optional<std::string> stored = provider->Entry(kTarget);
  ASSERT_TRUE(stored.has_value());
  // Eleven groups of up to three bytes, the last one padded, give 11 * 4 = 44 characters; the
  // encoder's closing NUL must not be stored.
  EXPECT_EQ(stored->size(), 44u);
  EXPECT_EQ(*stored, util::Base64Std(KeyBytes()));

  auto key = s->GetLevel2Secret(kName);
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_TRUE(key->Marshall().Equals(KeyBytes()));
}

TEST(KeyringStorageTest, AMissingCredentialIsNotFound) {
  auto s = NewWithProvider(std::make_shared<MemoryProvider>());
  auto key = s->GetLevel2Secret(kName);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().Text(), "Error reading level2 key: Element not found.");
  // The identity survives the added text, so a caller can tell a missing key from other failures.
  EXPECT_TRUE(key.error().Is(wincred::ErrElementNotFound));
}

// Only standard base64 of exactly 32 bytes is a key; nothing is filled up with zeros.
TEST(KeyringStorageTest, ACredentialThatIsNoKeyIsAnError) {
  struct Case {
    std::string stored;
    std::string want;
  } cases[] = {
      {"not base64!", "Error decoding level2 key: illegal base64 data"},
      {util::Base64Std(KeyBytes()).substr(0, 43), "Error decoding level2 key: illegal base64 data"},
      {"", "Error decoding level2 key: decoded key is 0 bytes, not 32"},
      {util::Base64Std(Bytes(10, 'a')), "Error decoding level2 key: decoded key is 10 bytes, not 32"},
      {util::Base64Std(Bytes(40, 'a')), "Error decoding level2 key: decoded key is 40 bytes, not 32"},
  };
  // The 43-character text lacks only its padding, which is enough to refuse it; the 40-byte one
  // decodes fully and fails on its length.
  for (const Case& c : cases) {
    auto provider = std::make_shared<MemoryProvider>();
    provider->Put(kTarget, c.stored);
    auto key = NewWithProvider(provider)->GetLevel2Secret(kName);
    ASSERT_FALSE(key.has_value()) << c.stored;
    EXPECT_EQ(key.error().Text(), c.want) << c.stored;
  }
}

TEST(KeyringStorageTest, ProviderFailuresArePassedOn) {
  auto provider = std::make_shared<MemoryProvider>();
  provider->SetSetMode(MemoryProvider::Mode::kFails);
  provider->SetGetMode(MemoryProvider::Mode::kFails);
  auto s = NewWithProvider(provider);
  Result<void> w = s->StoreLevel2Secret(kName, symmetric::NewFromBytes(KeyBytes()));
  ASSERT_FALSE(w.has_value());
  // A write returns the provider's error as it is, while a read puts a prefix before its text.
  EXPECT_TRUE(w.error() == provider->failure);
  auto r = s->GetLevel2Secret(kName);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Error reading level2 key: credential store unavailable");
}

}  // namespace
}  // namespace quor::storage::keyringstorage
