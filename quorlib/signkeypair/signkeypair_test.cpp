/*
 * Covers the life of a key pair: creation at random or from a seed, export and import through an
 * encrypter, and clearing. Real symmetric keys serve for the round trip, while a stub decrypter
 * feeds Import secret keys of wrong length and a chosen error.
 */
#include "quorlib/signkeypair/signkeypair.h"

#include "quorlib/symmetric/symmetric.h"

#include <gtest/gtest.h>

namespace quor::signkeypair {
namespace {

// A decrypter that hands back fixed bytes, or a fixed error.
class FixedDecrypter : public types::Decrypter {
 public:
  explicit FixedDecrypter(Result<Bytes> out) : out_(std::move(out)) {}
  // Ignores the box and returns a copy, so a test decides exactly what Import sees as plaintext.
  Result<Bytes> Decrypt(BytesView) const override { return out_; }
  Result<Bytes> out_;
};

TEST(SignKeyPairTest, NewPairShape) {
  auto pair = New();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->Pk().size(), 32u);
  ASSERT_EQ(pair->SecretKey().size(), 64u);
  // The libsodium secret key is the 32-byte seed followed by the public key, so its second half
  // must equal Pk.
  EXPECT_EQ(pair->SecretKey().substr(32), pair->Pk());
  auto other = New();
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(pair->Equal(*other));
  EXPECT_TRUE(pair->Equal(*pair));
}

TEST(SignKeyPairTest, SeedMustBe32Bytes) {
  auto a = NewFromSeed(Bytes(32, 's'));
  auto b = NewFromSeed(Bytes(32, 's'));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Equal(*b));
  // 31 and 33 sit right beside the valid length, and 64 is what a caller would pass by handing
  // over a whole secret key.
  for (size_t size : {0u, 16u, 31u, 33u, 64u}) {
    auto r = NewFromSeed(Bytes(size, 's'));
    ASSERT_FALSE(r.has_value()) << size;
    EXPECT_EQ(r.error().Text(), "cryptosign.CryptoSignSeedKeyPair error");
  }
}

TEST(SignKeyPairTest, ExportImportRoundTrip) {
  auto pair = New();
  auto wrapper = symmetric::NewFromRandom();
  ASSERT_TRUE(pair && wrapper);
  auto exported = pair->Export(*wrapper);
  ASSERT_TRUE(exported.has_value());
  EXPECT_EQ(exported->PublicKey, Bytes(pair->Pk()));
  // 64 secret key bytes plus the 40 bytes a secret box adds.
  EXPECT_EQ(exported->EncryptedSecretKey.size(), 104u);
  auto imported = Import(*wrapper, exported->PublicKey, exported->EncryptedSecretKey);
  ASSERT_TRUE(imported.has_value());
  EXPECT_TRUE(imported->Equal(*pair));
  // Signing with the imported pair and verifying with the original shows that the keys still work
  // together, beyond being equal.
  auto sig = imported->Sign("m", "event");
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(pair->Verify("m", *sig, "event").has_value());

  auto other = symmetric::NewFromRandom();
  ASSERT_TRUE(other.has_value());
  // Opening with an unrelated key fails in the decrypter, and Import must hand on that error text.
  auto wrong = Import(*other, exported->PublicKey, exported->EncryptedSecretKey);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "EasyOpen failed");
}

// A secret key of the wrong length is refused before libsodium could read past it.
TEST(SignKeyPairTest, ImportChecksSecretKeyLength) {
  for (size_t size : {0u, 32u, 63u, 65u}) {
    FixedDecrypter d(Bytes(size, 'k'));
    // The stub does not look at the ciphertext, and the public key is filler, since the length
    // check fails first.
    auto r = Import(d, Bytes(32, 'p'), "ignored");
    ASSERT_FALSE(r.has_value()) << size;
    EXPECT_EQ(r.error().Text(),
              "signkeypair.Import: secret key is " + std::to_string(size) + " bytes, not 64");
  }
  const Error err = Error::New("decrypter error");
  FixedDecrypter failing{Result<Bytes>(Fail(err))};
  auto r = Import(failing, Bytes(32, 'p'), "ignored");
  ASSERT_FALSE(r.has_value());
  // Compares the error values themselves, so wrapping or rewording the decrypter's error would
  // fail here.
  EXPECT_EQ(r.error(), err);
}

TEST(SignKeyPairTest, ClearZeroesBothKeys) {
  auto pair = New();
  ASSERT_TRUE(pair.has_value());
  pair->Clear();
  // Comparing with full-length zero strings also checks that Clear keeps the sizes of 32 and 64
  // bytes.
  EXPECT_EQ(Bytes(pair->Pk()), Bytes(32, '\0'));
  EXPECT_EQ(Bytes(pair->SecretKey()), Bytes(64, '\0'));
}

}  // namespace
}  // namespace quor::signkeypair
