// DeriveSharedKey: the key of a secure exchange, from both sides.

#include "quorapp/quorapphttp/direct.h"
#include "quorlib/util/idtext.h"

#include <gtest/gtest.h>

namespace quor::quorapphttp {
namespace {

keypair::KeyPair Fresh() { return keypair::New().value(); }

TEST(DeriveSharedKeyTest, BothSidesDeriveOneKeyPerSalt) {
  const keypair::KeyPair a = Fresh(), b = Fresh();
  auto ab = DeriveSharedKey(a, b.Pk(), "token-1");
  auto ba = DeriveSharedKey(b, a.Pk(), "token-1");
  auto again = DeriveSharedKey(a, b.Pk(), "token-1");
  auto other_salt = DeriveSharedKey(a, b.Pk(), "token-2");
  ASSERT_TRUE(ab && ba && again && other_salt);
  EXPECT_EQ(ab->Key().size(), 32u);
  EXPECT_EQ(ab->Key(), ba->Key());
  EXPECT_EQ(ab->Key(), again->Key());
  EXPECT_NE(ab->Key(), other_salt->Key());
  // Not the box key itself: the derivation ran.
  EXPECT_NE(ab->Key(), a.ComputeSharedKey(b.Pk())->Key());
  // What one side seals the other opens.
  auto box = ab->Encrypt("credentials");
  ASSERT_TRUE(box);
  EXPECT_EQ(ba->Decrypt(*box).value_or(""), "credentials");
  EXPECT_FALSE(other_salt->Decrypt(*box));
}

TEST(DeriveSharedKeyTest, RefusedPeerKeys) {
  const keypair::KeyPair a = Fresh();
  // All zero, and a point of order 8 (from libsodium's list of blocked points).
  for (const Bytes& peer :
       {Bytes(32, '\0'),
        util::FromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800").value()}) {
    auto key = DeriveSharedKey(a, peer, "token");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Text(), "keypair.ComputeSharedKey: peer public key refused");
  }
}

}  // namespace
}  // namespace quor::quorapphttp
