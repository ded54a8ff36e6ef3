/*
 * Checks the digit encoding against fixed vectors and against its inverse, and the glyph table by
 * its shape. BlockFromSymbols rebuilds the block from the digits, so the random test can compare
 * the data bytes and let a separately made decoder judge the parity. Group folds a single group of
 * four digits, to pin its value.
 */
#include "quorappglue/kestivoncode/kestivoncode.h"

#include <gtest/gtest.h>

#include <bitset>
#include <random>
#include <set>
#include <vector>

#include "quorappglue/rs/rs.h"

namespace quor::kestivoncode {
namespace {

Bytes Seq(int from, int count) {
  Bytes b;
  for (int i = 0; i < count; ++i) b.push_back(static_cast<char>(from + i));
  return b;
}

// The 33-byte block back from the symbols: the reading a drawn code goes through.
Bytes BlockFromSymbols(const std::vector<int>& symbols) {
  // Must start zeroed, because the loop only sets bits and never clears one.
  Bytes block(33, '\0');
  for (size_t g = 0; g < symbols.size() / 4; ++g) {
    const int v = ((symbols[4 * g] * 12 + symbols[4 * g + 1]) * 12 + symbols[4 * g + 2]) * 12 +
                  symbols[4 * g + 3];
    // The second bound ends the last group after 12 bits: group 18 starts at bit 252, and bit 264
    // would lie past the block.
    for (int k = 0; k < 14 && 14 * g + k < 264; ++k) {
      const size_t bit = 14 * g + k;
      if ((v >> k) & 1) block[bit / 8] = static_cast<char>(block[bit / 8] | (1 << (bit % 8)));
    }
  }
  return block;
}

int Group(const std::vector<int>& s, size_t g) {
  return ((s[4 * g] * 12 + s[4 * g + 1]) * 12 + s[4 * g + 2]) * 12 + s[4 * g + 3];
}

TEST(BytesToSymbolsTest, Vectors) {
  // The code is linear, so zero data has zero parity and each digit comes out as 0.
  auto zeros = BytesToSymbols(Bytes(21, '\0'));
  ASSERT_TRUE(zeros.has_value());
  EXPECT_EQ(*zeros, std::vector<int>(76, 0));

  const std::vector<int> expected = {
      0, 3, 6, 9, 2, 4, 6, 4, 4, 9, 5, 4, 0, 3, 1, 5, 1, 4, 0, 8, 6, 6, 6, 0, 2, 5,
      9, 4, 0, 6, 2, 11, 2, 4, 6, 7, 1, 2, 8, 4, 0, 2, 1, 5, 0, 9, 4, 5, 6, 7, 11, 11,
      6, 1, 3, 8, 2, 8, 9, 11, 0, 5, 4, 6, 6, 9, 11, 10, 8, 3, 6, 7, 0, 9, 8, 8};
  auto counting = BytesToSymbols(Seq(1, 21));
  ASSERT_TRUE(counting.has_value());
  EXPECT_EQ(*counting, expected);
  EXPECT_EQ(Group(*counting, 0), 513);  // bits 0 and 9: 01 in byte 0, 02 in byte 1
  // The last four digits are 0, 9, 8, 8: 9 * 144 + 8 * 12 + 8 = 1400, within the 4095 that 12 bits
  // allow.
  EXPECT_EQ(Group(*counting, 18), 1400);

  // Only the first 21 bytes count.
  auto longer = BytesToSymbols(Seq(1, 21) + Seq(100, 19));
  ASSERT_TRUE(longer.has_value());
  EXPECT_EQ(*longer, expected);
}

TEST(BytesToSymbolsTest, TooShort) {
  for (size_t n : {0, 1, 20}) {
    auto s = BytesToSymbols(Bytes(n, 'x'));
    ASSERT_FALSE(s.has_value()) << n;
    EXPECT_EQ(s.error().Text(), "Not enough bytes to encode");
  }
}

// Any input: 76 digits within their ranges, which read back into a block that carries the
// input and is a code block (the decoder has nothing to correct).
TEST(BytesToSymbolsTest, RandomInputsReadBack) {
  auto rs = rs::NewRSSimple(21, 12);
  ASSERT_TRUE(rs.has_value());
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(76);
  for (int trial = 0; trial < 500; ++trial) {
    // Lengths run from 21 to 40, so surplus bytes are covered too.
    Bytes data(21 + rng() % 20, '\0');
    for (auto& c : data) c = static_cast<char>(rng() & 0xFF);
    auto symbols = BytesToSymbols(data);
    ASSERT_TRUE(symbols.has_value());
    ASSERT_EQ(symbols->size(), 76u);
    for (size_t i = 0; i < symbols->size(); ++i) {
      // A 14-bit group leads with at most 16383 / 1728 = 9; digit 72 leads the 12-bit group, with
      // at most 4095 / 1728 = 2.
      const int limit = i == 72 ? 2 : i % 4 == 0 ? 9 : 11;
      ASSERT_GE((*symbols)[i], 0) << i;
      ASSERT_LE((*symbols)[i], limit) << i;
    }
    Bytes block = BlockFromSymbols(*symbols);
    EXPECT_EQ(block.substr(0, 21), data.substr(0, 21));
    std::vector<unsigned char> received(block.begin(), block.end());
    auto decoded = rs->Decode(received);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(Bytes(received.begin(), received.end()), block) << "not a code block";
  }
}

TEST(DetectorSymbolsTest, GlyphTable) {
  const auto& table = detectorSymbols();
  ASSERT_EQ(table.size(), 12u);
  std::set<int> symbols;
  for (const auto& [pattern, symbol] : table) {
    // Checked first because bitset<4> below would silently drop higher bits.
    ASSERT_LT(pattern, 16);
    symbols.insert(symbol);
    const int cells = std::bitset<4>(pattern).count();
    if (symbol <= 3) {
      EXPECT_EQ(cells, 3) << symbol;
    } else if (symbol <= 7) {
      EXPECT_EQ(cells, 1) << symbol;
    } else {
      EXPECT_EQ(cells, 2) << symbol;
      // Two neighbouring cells: a rotation of 0011 among the four cells.
      const bool neighbours = pattern == 0b0011 || pattern == 0b0110 || pattern == 0b1100 ||
                              pattern == 0b1001;
      EXPECT_TRUE(neighbours) << symbol;
    }
  }
  // Twelve distinct values between 0 and 11 mean that no symbol is missing or repeated.
  EXPECT_EQ(symbols.size(), 12u);
  EXPECT_EQ(*symbols.begin(), 0);
  EXPECT_EQ(*symbols.rbegin(), 11);
}

}  // namespace
}  // namespace quor::kestivoncode
