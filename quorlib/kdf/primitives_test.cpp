/*
 * Checks scrypt and HKDF-SHA256 against published test vectors, and then the shortest and longest
 * output that HKDF accepts.
 */
#include "quorlib/kdf/primitives.h"

#include "quorlib/util/idtext.h"

#include <gtest/gtest.h>

namespace quor::kdf {
namespace {

Bytes H(std::string_view hex) { return util::FromHex(hex).value(); }

// RFC 7914 section 12, third vector: its parameters (N=16384, r=8, p=1) are ours, and the
// first 32 bytes of its 64-byte output are our 32-byte key.
TEST(ScryptTest, Rfc7914Vector3) {
  auto key = Scrypt("pleaseletmein", "SodiumChloride");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(Bytes(key->view()),
            H("7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"));
}

TEST(HkdfTest, Rfc5869Vectors) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    size_t length;
    Bytes okm;
  };
  // 42 bytes take two 32-byte HMAC blocks, the second cut to 10, so both rows also cover the
  // chaining of blocks. The second row takes the path that leaves the salt and info parameters
  // out.
  const Case cases[] = {
      {"test case 1", Bytes(22, '\x0b'), H("000102030405060708090a0b0c"), H("f0f1f2f3f4f5f6f7f8f9"),
       42,
       H("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865")},
      {"test case 3 (empty salt and info)", Bytes(22, '\x0b'), "", "", 42,
       H("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8")},
  };
  for (const Case& c : cases) {
    auto okm = HkdfSha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm.has_value()) << c.name;
    EXPECT_EQ(Bytes(okm->view()), c.okm) << c.name;
  }
}

TEST(HkdfTest, RefusesImpossibleRequests) {
  // HKDF expands to at most 255 blocks of 32 bytes, 8160 in all, so 8161 is the first length
  // refused and 8160, asked for below, the last one granted.
  for (size_t length : {size_t{0}, size_t{255 * 32 + 1}}) {
    auto r = HkdfSha256("ikm", "salt", "", length);
    ASSERT_FALSE(r.has_value()) << length;
    EXPECT_EQ(r.error().Text(), "HKDF failed");
  }
  EXPECT_FALSE(HkdfSha256("", "salt", "", 32).has_value());
  auto longest = HkdfSha256("ikm", "", "", 255 * 32);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 255u * 32);
}

}  // namespace
}  // namespace quor::kdf
