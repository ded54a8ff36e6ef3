#include "quorlib/secretbox/secretbox.h"

#include "quorlib/secretbox/sodium_init.h"
#include "quorlib/util/idtext.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace quor::secretbox {
namespace {

Bytes H(std::string_view hex) { return util::FromHex(hex).value(); }

class SecretBoxTest : public ::testing::Test {
 protected:
  void SetUp() override { InitSodium(); }
  const Bytes key_ = Bytes(32, '\x5a');
};

// The secret box vector of the NaCl distribution (also in libsodium's tests), opened
// through EasyOpen as nonce followed by the combined box.
TEST_F(SecretBoxTest, OpensPublishedVector) {
  const Bytes key = H("1b27556473e985d462cd51197a9a46c76009549eac6474f206c4ee0844f68389");
  const Bytes nonce = H("69696ee955b62b73cd62bda875fc73d68219e0036b7a0b37");
  const Bytes message =
      H("be075fc53c81f2d5cf141316ebeb0c7b5228c52a4c62cbd44b66849b64244ffce5ecbaaf33bd751a1ac728d4"
        "5e6c61296cdc3c01233561f41db66cce314adb310e3be8250c46f06dceea3a7fa1348057e2f6556ad6b1318a"
        "024a838f21af1fde048977eb48f59ffd4924ca1c60902e52f0a089bc76897040e082f937763848645e0705");
  const Bytes combined =
      H("f3ffc7703f9400e52a7dfb4b3d3305d98e993b9f48681273c29650ba32fc76ce48332ea7164d96a4476fb8c5"
        "31a1186ac0dfc17c98dce87b4da7f011ec48c97271d2c20f9b928fe2270d6fb863d51738b48eeee314a7cc8a"
        "b932164548e526ae90224368517acfeabd6bb3732bc0e9da99832b61ca01b6de56244a9e88d5f9b37973f622"
        "a43d14a6599b1f654cb45a74e355a5");
  auto opened = EasyOpen(nonce + combined, key);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, message);
}

// Our boxes are plain libsodium boxes behind their nonce, both ways round, and every size
// comes back exactly (small strings grow their buffer by more than was asked for).
TEST_F(SecretBoxTest, InteroperatesWithRawLibsodium) {
  std::vector<size_t> sizes = {1000, 4096};
  for (size_t size = 0; size <= 70; ++size) sizes.push_back(size);
  for (size_t size : sizes) {
    const Bytes message(size, 'm');
    auto box = EasySeal(message, key_);
    ASSERT_TRUE(box.has_value());
    ASSERT_EQ(box->size(), size + kOverhead);
    Bytes raw_opened(size, '\0');
    EXPECT_EQ(crypto_secretbox_open_easy(UData(raw_opened), UData(*box) + kNonceSize,
                                         box->size() - kNonceSize, UData(*box), UData(key_)),
              0);
    EXPECT_EQ(raw_opened, message);

    Bytes raw_box(size + kOverhead, '\0');
    randombytes_buf(UData(raw_box), kNonceSize);
    ASSERT_EQ(crypto_secretbox_easy(UData(raw_box) + kNonceSize, UData(message), size,
                                    UData(raw_box), UData(key_)),
              0);
    auto opened = EasyOpen(raw_box, key_);
    ASSERT_TRUE(opened.has_value()) << size;
    EXPECT_EQ(*opened, message);
  }
}

TEST_F(SecretBoxTest, EmptyMessageIsFortyBytes) {
  auto box = EasySeal("", key_);
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->size(), 40u);
  auto opened = EasyOpen(*box, key_);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST_F(SecretBoxTest, FreshNonceEveryTime) {
  auto a = EasySeal("same", key_);
  auto b = EasySeal("same", key_);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->substr(0, kNonceSize), b->substr(0, kNonceSize));
}

// Sealing needs a whole 32-byte key: a short one would be padded with predictable zeros.
TEST_F(SecretBoxTest, SealRefusesKeysOfOtherLengths) {
  for (size_t size : {0u, 1u, 16u, 31u, 33u, 40u}) {
    auto box = EasySeal("message", Bytes(size, 'k'));
    ASSERT_FALSE(box.has_value()) << size;
    EXPECT_EQ(box.error().Text(),
              "secretbox.EasySeal: key must be 32 bytes, got " + std::to_string(size));
  }
}

// Opening reads received data and keeps the zero fill: a short key stands for itself
// followed by zeros, a long one for its first 32 bytes.
TEST_F(SecretBoxTest, OpenTakesKeyAsFirst32BytesZeroFilled) {
  const Bytes short_key(16, 's');
  const Bytes short_filled = short_key + Bytes(16, '\0');
  const Bytes long_key = Bytes(32, 'l') + "ignored!";
  struct Case {
    const Bytes* seal_key;
    const Bytes* open_key;
  };
  for (const Case& c : {Case{&short_filled, &short_key}, Case{&long_key, &long_key}}) {
    auto box = EasySeal("hello", c.seal_key->substr(0, 32));
    ASSERT_TRUE(box.has_value());
    auto opened = EasyOpen(*box, *c.open_key);
    ASSERT_TRUE(opened.has_value()) << c.open_key->size();
    EXPECT_EQ(*opened, "hello");
  }
  auto empty_key_box = EasySeal("x", Bytes(32, '\0'));
  ASSERT_TRUE(empty_key_box.has_value());
  EXPECT_TRUE(EasyOpen(*empty_key_box, "").has_value());
}

TEST_F(SecretBoxTest, OpenRefusesShortBoxes) {
  for (size_t size : {0u, 1u, 23u, 24u, 25u, 39u}) {
    EXPECT_FALSE(EasyOpen(Bytes(size, '\0'), key_).has_value()) << size;
  }
}

TEST_F(SecretBoxTest, AnyAlteredByteOrWrongKeyFails) {
  auto box = EasySeal("attack at dawn", key_);
  ASSERT_TRUE(box.has_value());
  for (size_t i = 0; i < box->size(); ++i) {
    Bytes altered = *box;
    altered[i] ^= 0x01;
    EXPECT_FALSE(EasyOpen(altered, key_).has_value()) << "byte " << i;
  }
  Bytes other_key = key_;
  other_key[31] ^= 0x80;
  EXPECT_FALSE(EasyOpen(*box, other_key).has_value());
  EXPECT_FALSE(EasyOpen(box->substr(0, box->size() - 1), key_).has_value());
}

}  // namespace
}  // namespace quor::secretbox
