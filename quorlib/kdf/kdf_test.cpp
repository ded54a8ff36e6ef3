/*
 * Checks the password derivation from outside: one case compares it with answers computed
 * elsewhere, the others compare derived keys with each other. Derive builds each key, and the
 * cases then pass it on as encrypter, decrypter or signer, so wrapping and signing run through the
 * interfaces that DerivedKey implements. No key is shared between cases, so each can run alone.
 */
#include "quorlib/kdf/kdf.h"

#include "quorlib/secretbox/secretbox.h"
#include "quorlib/symmetric/symmetric.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/idtext.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace quor::kdf {
namespace {

Bytes KdfHex(std::string_view hex) { return util::FromHex(hex).value(); }

DerivedKey Derive(std::string_view user, std::string_view password,
                  std::string_view domain = types::ServiceDomain) {
  auto key = NewDerivedKey(user, domain, password);
  EXPECT_TRUE(key.has_value());
  return std::move(key).value();
}

// Known answer computed apart from this code (Python's hashlib scrypt and an HMAC-based
// HKDF): it pins the salt, the order of the two HKDF calls and their labels.
TEST(DerivedKeyTest, KnownAnswer) {
  // The domain is spelled out so that the expected bytes do not depend on the ServiceDomain
  // constant.
  const DerivedKey key = Derive("alice", "correct horse battery staple", "kestivon.example");
  EXPECT_EQ(Bytes(key.Level1Secret()),
            KdfHex("88ff4a250f62a8683ca16dbac6ef6ee76f15fbeeea59a04b37ae67cdcd56f15b"));
  // The expected HKDF output for the "seed" label. Expanding it with libsodium directly lets the
  // public key stand for the seed, since another seed would give another public key.
  const Bytes seed = KdfHex("7d4c41651c5809466b937bdf01bbb14faa817950663a9bb534a98198d2b77040");
  unsigned char pk[32], sk[64];
  ASSERT_EQ(crypto_sign_seed_keypair(pk, sk, UData(seed)), 0);
  EXPECT_EQ(key.AuthPubKey(), Bytes(reinterpret_cast<char*>(pk), 32));
}

TEST(DerivedKeyTest, SameInputsSameKeysAcrossDevices) {
  const DerivedKey one = Derive("bob", "hunter2");
  const DerivedKey two = Derive("bob", "hunter2");
  EXPECT_EQ(one.AuthPubKey().size(), 32u);
  EXPECT_EQ(one.AuthPubKey(), two.AuthPubKey());
  EXPECT_TRUE(one.Pair().Equal(two.Pair()));

  // The level-2 secret wrapped on one device unwraps on another.
  auto level2 = symmetric::NewFromRandom();
  ASSERT_TRUE(level2.has_value());
  auto wrapped = level2->CipherText(one);
  ASSERT_TRUE(wrapped.has_value());
  // The 32-byte secret plus 40 bytes of secret box overhead, a 24-byte nonce and a 16-byte tag.
  EXPECT_EQ(wrapped->size(), 72u);
  auto unwrapped = symmetric::NewFromCipherText(two, *wrapped);
  ASSERT_TRUE(unwrapped.has_value());
  EXPECT_TRUE(unwrapped->Marshall().Equals(level2->Marshall().view()));
}

TEST(DerivedKeyTest, AnyDifferenceInInputsGivesOtherKeys) {
  const DerivedKey base = Derive("Carol", "pw");
  struct Case {
    const char* name;
    std::string user, password, domain;
  };
  // In the last row the "l" moves from the name to the domain. Run together, both halves give the
  // same text as the base inputs, so a salt hashed from plain concatenation would not tell them
  // apart.
  const Case cases[] = {
      {"lower-case user", "carol", "pw", std::string(types::ServiceDomain)},
      {"trailing space", "Carol ", "pw", std::string(types::ServiceDomain)},
      {"other password", "Carol", "pw2", std::string(types::ServiceDomain)},
      {"other domain", "Carol", "pw", "other.example"},
      // The canonical salt keeps the boundary between user name and domain.
      {"shifted boundary", "Caro", "pw", "l" + std::string(types::ServiceDomain)},
  };
  auto box = base.Encrypt("level-2 secret");
  ASSERT_TRUE(box.has_value());
  for (const Case& c : cases) {
    const DerivedKey other = Derive(c.user, c.password, c.domain);
    EXPECT_NE(other.AuthPubKey(), base.AuthPubKey()) << c.name;
    auto opened = other.Decrypt(*box);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().Text(), "secretbox.EasyOpen failed");
  }
  // The key that made the box still opens it, so the refusals above come from the other keys and
  // not from a bad box.
  auto opened = base.Decrypt(*box);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, "level-2 secret");
}

TEST(DerivedKeyTest, SignsAsTheAuthenticationKey) {
  const DerivedKey key = Derive("dave", "pw");
  auto sig = key.Sign("challenge", types::AccountAuthenticationContext);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->size(), 89u);
  EXPECT_TRUE(signkeypair::SignVerifyDetached(key.AuthPubKey(), "challenge", *sig,
                                              types::AccountAuthenticationContext)
                  .has_value());
}

TEST(DerivedKeyTest, ClearZeroesEverything) {
  DerivedKey key = Derive("erin", "pw");
  // Clear leaves the buffers at full length, so the accessors return 32, 32 and 64 zero bytes
  // rather than empty text.
  key.Clear();
  EXPECT_EQ(Bytes(key.Level1Secret()), Bytes(32, '\0'));
  EXPECT_EQ(key.AuthPubKey(), Bytes(32, '\0'));
  EXPECT_EQ(Bytes(key.Pair().SecretKey()), Bytes(64, '\0'));
}

}  // namespace
}  // namespace quor::kdf
