/*
 * Tests the symmetric key as a value, as a secret box key and as something encrypted under another
 * key. Random keys are wrapped, opened and compared by their bytes and hashes. A stub that fails
 * with one known error shows which operations pass foreign errors on.
 */
#include "quorlib/symmetric/symmetric.h"

#include "quorlib/hasher/sha.h"
#include "quorlib/secretbox/secretbox.h"

#include <gtest/gtest.h>

namespace quor::symmetric {
namespace {

// A key interface that always fails with one error value, to check pass-through.
class FailingKey : public types::Encrypter, public types::Decrypter {
 public:
  Result<Bytes> Encrypt(BytesView) const override { return Fail(err_); }
  Result<Bytes> Decrypt(BytesView) const override { return Fail(err_); }
  // A single stored value for both directions, so tests can compare the returned error with it.
  const Error err_ = Error::New("key unavailable");
};

TEST(SymmetricKeyTest, RandomKeysAreIndependent32ByteKeys) {
  auto a = NewFromRandom();
  auto b = NewFromRandom();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Marshall().size(), 32u);
  // Two random 32-byte keys coincide with a chance of 1 in 2 to the 256th, so a match would mean
  // broken randomness.
  EXPECT_FALSE(a->Marshall().Equals(b->Marshall().view()));
  SymmetricKey copy = a->Clone();
  EXPECT_TRUE(copy.Marshall().Equals(a->Marshall().view()));
}

TEST(SymmetricKeyTest, HashIsLabelledDigestOfKeyBytes) {
  auto key = NewFromRandom();
  ASSERT_TRUE(key.has_value());
  const Bytes hash = key->Hash();
  ASSERT_EQ(hash.size(), 43u);
  // The label "key_hash" has 8 bytes and "*", 0x01, "*" add 3, so the digest starts at 11; with
  // its 32 bytes that makes 43.
  EXPECT_EQ(hash.substr(0, 11), std::string("key_hash*\x01*"));
  EXPECT_EQ(hash.substr(11), hasher::Sha256Bytes(key->Marshall().view()));
  auto other = NewFromRandom();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->Hash(), hash);
}

TEST(SymmetricKeyTest, EncryptDecryptAndFailures) {
  auto key = NewFromRandom();
  auto other = NewFromRandom();
  ASSERT_TRUE(key && other);
  auto box = key->Encrypt("payload");
  ASSERT_TRUE(box.has_value());
  // 7 message bytes plus an overhead of 40 give 47.
  EXPECT_EQ(box->size(), 7u + secretbox::kOverhead);
  auto plain = key->Decrypt(*box);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "payload");

  Bytes altered = *box;
  // Flips one bit and keeps the length, so only the box's authentication can notice it.
  altered[30] ^= 4;
  // The lengths 23, 39 and 0 are all below the overhead of 40, so such a box cannot hold even an
  // empty message.
  for (const Bytes& bad : {altered, box->substr(0, 23), box->substr(0, 39), Bytes()}) {
    auto r = key->Decrypt(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "EasyOpen failed");
  }
  auto wrong = other->Decrypt(*box);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "EasyOpen failed");
}

// Key bytes read back from storage or a ciphertext: the first 32, zero-filled.
TEST(SymmetricKeyTest, KeysFromBytesAndCipherTextTakeFirst32ZeroFilled) {
  auto wrapper = NewFromRandom();
  ASSERT_TRUE(wrapper.has_value());
  struct Case {
    Bytes input;
    Bytes want;
  };
  // The 10-byte input gains 22 zero bytes, the 40-byte one loses its last 8, and an empty input
  // gives a key of zeros instead of an error.
  const Case cases[] = {
      {Bytes(10, 'a'), Bytes(10, 'a') + Bytes(22, '\0')},
      {Bytes(32, 'b'), Bytes(32, 'b')},
      {Bytes(32, 'c') + Bytes(8, 'd'), Bytes(32, 'c')},
      {Bytes(), Bytes(32, '\0')},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(NewFromBytes(c.input).Marshall().Equals(c.want)) << c.input.size();
    // Sends the same input through a box as well: the plaintext length is not checked, so both
    // ways must give the same key.
    auto box = wrapper->Encrypt(c.input);
    ASSERT_TRUE(box.has_value());
    auto key = NewFromCipherText(*wrapper, *box);
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(key->Marshall().Equals(c.want)) << c.input.size();
  }
}

TEST(SymmetricKeyTest, CipherTextRoundTrip) {
  auto key = NewFromRandom();
  auto wrapper = NewFromRandom();
  ASSERT_TRUE(key && wrapper);
  auto ct = key->CipherText(*wrapper);
  ASSERT_TRUE(ct.has_value());
  // 32 key bytes plus the 40 bytes of box overhead.
  EXPECT_EQ(ct->size(), 72u);
  auto back = NewFromCipherText(*wrapper, *ct);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->Marshall().Equals(key->Marshall().view()));
  EXPECT_EQ(back->Hash(), key->Hash());

  // The key was sealed under the wrapper, so trying to open the box with the key itself must fail.
  auto wrong = NewFromCipherText(*key, *ct);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "EasyOpen failed");
}

// CipherText and NewFromCipherText return the other key's error as it is, unlike Decrypt, which
// puts its own text in place of the cause.
TEST(SymmetricKeyTest, ErrorsOfOtherKeysPassThroughUnchanged) {
  FailingKey failing;
  auto key = NewFromRandom();
  ASSERT_TRUE(key.has_value());
  auto ct = key->CipherText(failing);
  ASSERT_FALSE(ct.has_value());
  EXPECT_EQ(ct.error(), failing.err_);
  auto opened = NewFromCipherText(failing, "whatever");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), failing.err_);
}

// Moving leaves the source without its 32 key bytes. Encrypt must then report an error instead of
// sealing under an empty key, while the new owner works as before.
TEST(SymmetricKeyTest, MovedFromKeyRefusesToEncrypt) {
  auto key = NewFromRandom();
  ASSERT_TRUE(key.has_value());
  SymmetricKey taken = std::move(*key);
  EXPECT_FALSE(key->Encrypt("x").has_value());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(taken.Encrypt("x").has_value());
}

}  // namespace
}  // namespace quor::symmetric
