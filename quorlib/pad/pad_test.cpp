/*
 * Tests padding in both directions. PadTest pads plaintexts of chosen lengths, checks the exact
 * bytes added and then unpads the result back to the original. UnpadTest feeds hand-made buffers
 * straight to UnpadPlaintext, including ones PadPlaintext would not produce, and compares either
 * the remaining bytes or the exact error text.
 */
#include "quorlib/pad/pad.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::pad {
namespace {

// Plaintext lengths around the block edges, with the padding each must gain.
struct PadCase {
  size_t length;
  size_t padded_length;
  unsigned char fill;  // value (and count) of the padding bytes
};

class PadTest : public ::testing::TestWithParam<PadCase> {};

TEST_P(PadTest, PadsToNextBlockAndUnpadsBack) {
  const PadCase& c = GetParam();
  // Any byte values, including ones that look like padding.
  std::string plaintext(c.length, '\0');
  // Starts at 32, the value of a full block's padding, and steps by 7: 32, 39, 46 and so on. As 7
  // and 256 share no factor, the 1000-byte case runs through all 256 byte values.
  for (size_t i = 0; i < c.length; ++i) plaintext[i] = static_cast<char>((i * 7 + 32) % 256);
  const std::string original = plaintext;

  auto padded = PadPlaintext(plaintext);
  ASSERT_TRUE(padded) << padded.error().Text();
  EXPECT_EQ(plaintext, original) << "input changed";
  ASSERT_EQ(padded->size(), c.padded_length);
  EXPECT_EQ(padded->substr(0, c.length), original);
  // The first argument is the count and the second the byte: length 33 must end in 31 bytes of
  // value 31.
  EXPECT_EQ(padded->substr(c.length), std::string(c.fill, static_cast<char>(c.fill)));

  auto back = UnpadPlaintext(*padded);
  ASSERT_TRUE(back) << back.error().Text();
  // Compared while `padded` is still alive, because `back` only points into it.
  EXPECT_EQ(*back, original);
  // A view into the padded buffer, not a copy.
  EXPECT_EQ(back->data(), padded->data());
}

INSTANTIATE_TEST_SUITE_P(Lengths, PadTest,
                         ::testing::Values(PadCase{1, 32, 31}, PadCase{2, 32, 30},
                                           PadCase{31, 32, 1}, PadCase{32, 64, 32},
                                           PadCase{33, 64, 31}, PadCase{63, 64, 1},
                                           PadCase{64, 96, 32}, PadCase{1000, 1024, 24}),
                         [](const auto& info) {
                           // The length is the whole name, so two cases of equal length would
                           // clash.
                           return "Length" + std::to_string(info.param.length);
                         });

TEST(PadPlaintext, EmptyFails) {
  auto r = PadPlaintext("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid plaintext size: 0");
}

// One buffer and its outcome. An empty want_error means success, so `want` is compared only then
// and stays "" in the failing cases.
struct UnpadCase {
  const char* title;
  std::string padded;
  std::string want;   // when want_error is empty
  std::string want_error;
};

class UnpadTest : public ::testing::TestWithParam<UnpadCase> {};

TEST_P(UnpadTest, Result) {
  const UnpadCase& c = GetParam();
  auto r = UnpadPlaintext(c.padded);
  if (c.want_error.empty()) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  } else {
    ASSERT_FALSE(r) << "got " << r->size() << " bytes";
    // The text gives the last byte's value first and the buffer length second, so "ab\xff" reports
    // 255 and then 3.
    EXPECT_EQ(r.error().Text(), c.want_error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnpadTest,
    ::testing::Values(UnpadCase{"Empty", "", "", "invalid plaintext size: 0"},
                      UnpadCase{"WholeBlockOfPadding", std::string(32, '\x20'), "",
                                "invalid plaintext size: expecting more than 32 found 32"},
                      UnpadCase{"ValueBeyondLength", std::string("ab\xff", 3), "",
                                "invalid plaintext size: expecting more than 255 found 3"},
                      UnpadCase{"OneByteOfOne", "\x01", "",
                                "invalid plaintext size: expecting more than 1 found 1"},
                      UnpadCase{"LastByteZeroKeepsAll", std::string("abc\0", 4),
                                std::string("abc\0", 4), ""},
                      UnpadCase{"SingleZeroByte", std::string(1, '\0'), std::string(1, '\0'), ""},
        // Only the last byte is read: the bytes it removes are not checked.
                      UnpadCase{"OtherPaddingBytesUnchecked", "abcXY\x03", "abc", ""},
                      UnpadCase{"LastByteOneLessThanLength", "a\x02\x02", "a", ""}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace quor::pad
