/*
 * Turns the first 21 bytes of the input into a 33-byte Reed-Solomon block and rewrites its 264
 * bits as base-12 digits; a separate table maps glyph patterns back to those digits.
 */
#include "quorappglue/kestivoncode/kestivoncode.h"

#include <algorithm>

#include "quorappglue/rs/rs.h"

namespace quor::kestivoncode {
namespace {

constexpr int kParityBytes = 12;

// The block code's codec, made once: encoding only reads its tables.
const Result<rs::rsEncoder>& Codec() {
  // A failed construction is kept in the static as well, so later calls report the same error
  // instead of trying again.
  static const Result<rs::rsEncoder> codec = rs::NewRSSimple(kDataBytes, kParityBytes);
  return codec;
}

}  // namespace

Result<std::vector<int>> BytesToSymbols(BytesView data) {
  if (data.size() < static_cast<size_t>(kDataBytes)) return Fail("Not enough bytes to encode");
  const auto& codec = Codec();
  if (!codec) return Fail(codec.error());
  QUOR_TRY_ASSIGN(const Bytes block, codec->Encode(data));

  std::vector<int> symbols;
  symbols.reserve(kSymbolCount);
  const size_t bits = block.size() * 8;  // 264 = 18 * 14 + 12
  for (size_t start = 0; start < bits; start += 14) {
    const size_t width = std::min<size_t>(14, bits - start);
    int v = 0;
    for (size_t k = 0; k < width; ++k) {
      const size_t bit = start + k;
      v |= ((static_cast<unsigned char>(block[bit / 8]) >> (bit % 8)) & 1) << k;
    }
    // Four base-12 digits reach 20735, so 14 bits (at most 16383) fit and the leading digit stays
    // at 9 or below; 513 gives 0, 3, 6, 9.
    symbols.push_back(v / 1728 % 12);
    symbols.push_back(v / 144 % 12);
    symbols.push_back(v / 12 % 12);
    symbols.push_back(v % 12);
  }
  return symbols;
}

const std::map<uint8_t, int>& detectorSymbols() {
  static const std::map<uint8_t, int> table = {
      {0b0111, 0}, {0b1011, 1}, {0b1101, 2},  {0b1110, 3},  {0b1000, 4},  {0b0100, 5},
      {0b0010, 6}, {0b0001, 7}, {0b0011, 8},  {0b1001, 9},  {0b1100, 10}, {0b0110, 11},
  };
  return table;
}

}  // namespace quor::kestivoncode
