// Run by secret_service_test inside a private session bus with an unlocked keyring daemon
// (run_with_secret_service.sh); not a test of its own. Exercises the whole credential
// stack against the real secret service: the credential layer, the start-up self-test and
// the credential-store storage.

#include "keyring/keyring.h"
#include "quorapp/storage/keyring/keyring_storage.h"
#include "quorapp/storage/keyring/self_test.h"
#include "quorlib/util/idtext.h"
#include "wincred/credential.h"

#include <gtest/gtest.h>

// GLib keeps type registrations and its bus thread for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libsecret-1.so\n";
}

namespace quor {
namespace {

Result<std::string> Read(const std::string& target) {
  QUOR_TRY_ASSIGN(wincred::GenericCredential c, wincred::GetGenericCredential(target));
  return std::string(c.CredentialBlob.view());
}

Result<void> Write(const std::string& target, BytesView blob) {
  wincred::GenericCredential c = wincred::NewGenericCredential(target);
  c.CredentialBlob = util::SecretBytes(blob);
  return c.Write();
}

TEST(SecretServiceProbe, StoreReadReplaceDelete) {
  const std::string target = "quor-probe::credential";
  Result<std::string> none = Read(target);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(wincred::ErrElementNotFound)) << none.error().Text();

  // Any bytes, NUL included.
  const Bytes first("first\0value", 11);
  ASSERT_TRUE(Write(target, first).has_value());
  Result<std::string> got = Read(target);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, first);

  ASSERT_TRUE(Write(target, "second").has_value());
  got = Read(target);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "second");

  // Another target is another credential.
  ASSERT_TRUE(Write(target + "-other", "other").has_value());
  EXPECT_EQ(*Read(target), "second");

  wincred::GenericCredential c = wincred::NewGenericCredential(target);
  ASSERT_TRUE(c.Delete().has_value());
  Result<std::string> gone = Read(target);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(wincred::ErrElementNotFound)) << gone.error().Text();
  Result<void> again = c.Delete();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(wincred::ErrElementNotFound));
  EXPECT_EQ(*Read(target + "-other"), "other");
}

TEST(SecretServiceProbe, SelfTestPassesAndTheStorageKeepsKeysAsBase64) {
  storage::keyringstorage::InitBackend();
  EXPECT_TRUE(storage::keyringstorage::KeyringBackendValid());
  EXPECT_EQ(*Read("SecretStorage::backend-test"), "test-value");

  const std::string name = "0123456789abcdef0123456789abcdef";
  auto s = storage::keyringstorage::New();
  Result<symmetric::SymmetricKey> missing = s->GetLevel2Secret(name);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(wincred::ErrElementNotFound));

  Result<symmetric::SymmetricKey> key = symmetric::NewFromRandom();
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(s->StoreLevel2Secret(name, *key).has_value());
  Result<std::string> stored = Read("SecretStorage::" + name);
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  EXPECT_EQ(stored->size(), 44u);
  EXPECT_EQ(*stored, util::Base64Std(key->Marshall().view()));
  Result<symmetric::SymmetricKey> back = s->GetLevel2Secret(name);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_TRUE(back->Marshall().Equals(key->Marshall().view()));
}

}  // namespace
}  // namespace quor
