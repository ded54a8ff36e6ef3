#include "quorappglue/rs/rs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace quor::rs {
namespace {

Bytes Seq(int from, int count) {
  Bytes b;
  for (int i = 0; i < count; ++i) b.push_back(static_cast<char>(from + i));
  return b;
}
Bytes Hex(std::initializer_list<int> values) {
  Bytes b;
  for (int v : values) b.push_back(static_cast<char>(v));
  return b;
}
Bytes Parity(const rsEncoder& rs, BytesView data) {
  auto block = rs.Encode(data);
  EXPECT_TRUE(block.has_value());
  if (!block) return {};
  EXPECT_EQ(block->substr(0, rs.dataSize()), data.substr(0, rs.dataSize()));
  return block->substr(rs.dataSize());
}

// The code of the verification symbols: 21 data bytes, 12 parity bytes, roots α^0, α^2, …
TEST(RsTest, VerificationCodeVectors) {
  auto rs = NewRSSimple(21, 12);
  ASSERT_TRUE(rs.has_value());
  EXPECT_EQ(rs->dataSize(), 21);
  EXPECT_EQ(rs->paritySize(), 12);
  const struct {
    const char* name;
    Bytes data;
    Bytes parity;
  } cases[] = {
      // The parity of x^0 is the generator polynomial below its leading term.
      {"one", Bytes(20, '\0') + Hex({0x01}),
       Hex({0xDD, 0xB1, 0xC8, 0xB0, 0x93, 0x48, 0x15, 0xC0, 0x80, 0xF1, 0xD2, 0xB8})},
      {"zeros", Bytes(21, '\0'), Bytes(12, '\0')},
      {"01..15", Seq(1, 21),
       Hex({0xFF, 0x2C, 0x4F, 0x7A, 0x27, 0x19, 0x0C, 0x1E, 0xEE, 0xFF, 0x8D, 0x57})},
      {"all FF", Bytes(21, '\xFF'),
       Hex({0xF2, 0x3E, 0xAF, 0xB6, 0x36, 0xC7, 0x48, 0x78, 0xBF, 0x86, 0x32, 0xE0})},
      {"00..14", Seq(0, 21),
       Hex({0xAF, 0xBF, 0x78, 0x08, 0x94, 0xC4, 0x01, 0x0B, 0xE0, 0xB1, 0x0A, 0x75})},
  };
  for (const auto& c : cases) EXPECT_EQ(Parity(*rs, c.data), c.parity) << c.name;

  // Bytes after the data play no part.
  EXPECT_EQ(Parity(*rs, Seq(1, 21) + "tail"), cases[2].parity);
}

// A shortened code is the full-length code with leading zeros.
TEST(RsTest, ShortenedCodeEqualsFullCodeWithLeadingZeros) {
  auto full = NewRS(8, 0x11D, 0, 2, 12, 0);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->dataSize(), 243);
  EXPECT_EQ(Parity(*full, Bytes(222, '\0') + Seq(1, 21)),
            Hex({0xFF, 0x2C, 0x4F, 0x7A, 0x27, 0x19, 0x0C, 0x1E, 0xEE, 0xFF, 0x8D, 0x57}));
}

// Published: ISO/IEC 18004 (QR code), version 1-M, "HELLO WORLD" with 10 error correction
// codewords, whose generator has the roots α^0 … α^9.
TEST(RsTest, QrCodeVectors) {
  auto rs = NewRS(8, 0x11D, 0, 1, 10, 229);
  ASSERT_TRUE(rs.has_value());
  EXPECT_EQ(rs->dataSize(), 16);
  EXPECT_EQ(Parity(*rs, Hex({32, 91, 11, 120, 209, 114, 220, 77, 67, 64, 236, 17, 236, 17, 236, 17})),
            Hex({196, 35, 39, 119, 235, 215, 231, 226, 93, 23}));
  // x^0 gives the generator α^251, α^67, … α^45 below its leading term.
  EXPECT_EQ(Parity(*rs, Bytes(15, '\0') + Hex({0x01})),
            Hex({0xD8, 0xC2, 0x9F, 0x6F, 0xC7, 0x5E, 0x5F, 0x71, 0x9D, 0xC1}));
}

TEST(RsTest, NewRSRefusals) {
  const struct {
    const char* name;
    int symsize, poly, fcr, prim, nroots, pad;
  } cases[] = {
      {"negative symbol size", -1, 0x11D, 0, 2, 12, 222},
      {"negative polynomial", 8, -0x11D, 0, 2, 12, 222},
      {"negative first root", 8, 0x11D, -1, 2, 12, 222},
      {"negative primitive", 8, 0x11D, 0, -2, 12, 222},
      {"negative roots", 8, 0x11D, 0, 2, -12, 222},
      {"negative shortening", 8, 0x11D, 0, 2, 12, -1},
      {"symbol size 9", 9, 0x211, 0, 2, 12, 222},
      {"first root 256", 8, 0x11D, 256, 2, 12, 222},
      {"primitive 0", 8, 0x11D, 0, 0, 12, 222},
      {"primitive 256", 8, 0x11D, 0, 256, 12, 222},
      {"roots 256", 8, 0x11D, 0, 2, 256, 0},
      {"no data left", 8, 0x11D, 0, 2, 12, 243},
      // Irreducible, not primitive: x^8+x^4+x^3+x+1 gives x the order 51, yet x^255 = 1.
      {"AES polynomial", 8, 0x11B, 0, 2, 12, 222},
      {"degree 7", 8, 0x1D, 0, 2, 12, 222},
      {"degree 9", 8, 0x21D, 0, 2, 12, 222},
  };
  for (const auto& c : cases) {
    auto rs = NewRS(c.symsize, c.poly, c.fcr, c.prim, c.nroots, c.pad);
    ASSERT_FALSE(rs.has_value()) << c.name;
    EXPECT_EQ(rs.error().Text(), "Could not create RS encoder") << c.name;
  }
  // The limits themselves, and another primitive polynomial, are accepted.
  EXPECT_TRUE(NewRS(8, 0x11D, 255, 255, 12, 242).has_value());
  EXPECT_TRUE(NewRS(8, 0x12B, 0, 1, 12, 0).has_value());
  EXPECT_TRUE(NewRS(4, 0x13, 0, 1, 4, 0).has_value());
}

TEST(RsTest, EncodeAndDecodeRefuseWhatTheyCannotTake) {
  auto rs = NewRSSimple(21, 12);
  ASSERT_TRUE(rs.has_value());
  EXPECT_FALSE(rs->Encode(Bytes(20, 'a')).has_value());
  std::vector<unsigned char> short_block(32);
  EXPECT_EQ(rs->Decode(short_block).error().Text(), "Decoding failed");

  rs->Close();
  rs->Close();
  EXPECT_FALSE(rs->Encode(Bytes(21, 'a')).has_value());
  std::vector<unsigned char> block(33);
  EXPECT_EQ(rs->Decode(block).error().Text(), "Decoding failed");
}

class RsDecodeTest : public ::testing::Test {
 protected:
  // A random code block and a copy of it with `damaged` bytes changed at distinct places.
  void Damage(int damaged) {
    Bytes data(21, '\0');
    for (auto& c : data) c = static_cast<char>(rng_() & 0xFF);
    auto block = rs_->Encode(data);
    ASSERT_TRUE(block.has_value());
    sent_.assign(block->begin(), block->end());
    received_ = sent_;
    std::vector<int> places(33);
    for (int i = 0; i < 33; ++i) places[i] = i;
    std::shuffle(places.begin(), places.end(), rng_);
    for (int i = 0; i < damaged; ++i) {
      received_[places[i]] ^= static_cast<unsigned char>(1 + rng_() % 255);
    }
  }

  std::mt19937 rng_{38};
  Result<rsEncoder> rs_ = NewRSSimple(21, 12);
  std::vector<unsigned char> sent_, received_;
};

TEST_F(RsDecodeTest, RestoresUpToSixDamagedBytes) {
  ASSERT_TRUE(rs_.has_value());
  for (int damaged = 0; damaged <= 6; ++damaged) {
    for (int trial = 0; trial < 200; ++trial) {
      Damage(damaged);
      auto data = rs_->Decode(received_);
      ASSERT_TRUE(data.has_value()) << damaged << " damaged, trial " << trial;
      EXPECT_EQ(received_, sent_);
      EXPECT_EQ(*data, Bytes(sent_.begin(), sent_.begin() + 21));
    }
  }
}

// Beyond six the decoder either gives up, leaving the block alone, or finds another code
// block within its reach.
TEST_F(RsDecodeTest, BeyondSixFailsOrAnswersANearbyCodeBlock) {
  ASSERT_TRUE(rs_.has_value());
  for (int damaged = 7; damaged <= 12; ++damaged) {
    for (int trial = 0; trial < 200; ++trial) {
      Damage(damaged);
      const auto before = received_;
      auto data = rs_->Decode(received_);
      if (!data) {
        EXPECT_EQ(data.error().Text(), "Decoding failed");
        EXPECT_EQ(received_, before);
        continue;
      }
      const Bytes corrected(received_.begin(), received_.end());
      auto again = rs_->Encode(corrected);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, corrected) << damaged << " damaged, trial " << trial;
      int distance = 0;
      for (size_t i = 0; i < before.size(); ++i) distance += before[i] != received_[i];
      EXPECT_LE(distance, 6);
      EXPECT_EQ(*data, corrected.substr(0, 21));
    }
  }
}

}  // namespace
}  // namespace quor::rs
