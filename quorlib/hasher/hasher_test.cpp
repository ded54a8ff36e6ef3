/*
 * Pins SHA-256 to published digests, then takes the labelled hash apart piece by piece and checks
 * that other versions are refused. The layout test uses Sha256Bytes as its reference for the
 * digest part, so it leans on the first test.
 */
#include "quorlib/hasher/hasher.h"

#include "quorlib/hasher/sha.h"

#include <gtest/gtest.h>

namespace quor::hasher {
namespace {

// The loop variable is unsigned so that bytes from 0x80 up stay positive and c >> 4 remains a
// valid index: 0xba gives "ba".
std::string Hex(BytesView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// FIPS 180-2 appendix B and the empty message.
TEST(Sha256Test, PublishedVectors) {
  struct Case {
    std::string in;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // The message gives the size because one input is a million characters long.
    EXPECT_EQ(Hex(Sha256Bytes(c.in)), c.hex) << c.in.size() << " bytes";
  }
}

TEST(SumTest, VersionOneLayout) {
  struct Case {
    std::string label;
    std::string data;
  };
  const Case cases[] = {
      {"key_hash", std::string(32, '\x07')},
      {"", "abc"},
      {"with*star", ""},
  };
  for (const Case& c : cases) {
    auto sum = Sum(c.label, 1, c.data);
    ASSERT_TRUE(sum.has_value()) << c.label;
    ASSERT_EQ(sum->size(), c.label.size() + 35);
    EXPECT_EQ(sum->substr(0, c.label.size()), c.label);
    // The second star is no hex digit, so the escape ends at 01 and the literal holds three bytes.
    EXPECT_EQ(sum->substr(c.label.size(), 3), std::string("*\x01*"));
    EXPECT_EQ(sum->substr(c.label.size() + 3), Sha256Bytes(c.data));
    EXPECT_EQ(*sum, SumV1(c.label, c.data));
  }
  // The key hash of a 32-byte key is always 43 bytes.
  EXPECT_EQ(SumV1("key_hash", std::string(32, '\0')).size(), 43u);
}

TEST(SumTest, UnknownVersionFails) {
  // 0 and 2 are the neighbours of the valid version, 255 the largest value a uint8_t holds.
  for (int version : {0, 2, 255}) {
    auto sum = Sum("key_hash", static_cast<uint8_t>(version), "x");
    ASSERT_FALSE(sum.has_value());
    EXPECT_EQ(sum.error().Text(), "Unknown hash version " + std::to_string(version));
  }
}

}  // namespace
}  // namespace quor::hasher
