#pragma once

// The symbols of the verification code: 21 bytes, protected by 12 Reed-Solomon parity
// bytes, written as 76 base-12 digits that the front end draws as glyphs.

#include <cstdint>
#include <map>
#include <vector>

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

namespace quor::kestivoncode {

// Symbols per code: 19 groups of four base-12 digits.
inline constexpr int kSymbolCount = 76;
// Data bytes per code; bytes beyond them play no part.
inline constexpr int kDataBytes = 21;

// The 76 symbols (0 to 11) of the first 21 bytes of `data` and their 12 parity bytes: the
// 33-byte block read as a bit stream, least significant bit first, cut into 18 groups of
// 14 bits and one of 12, each written as four base-12 digits, most significant first.
// Fails with "Not enough bytes to encode" for fewer than 21 bytes. Safe from any thread;
// the codec is made on the first call and shared.
Result<std::vector<int>> BytesToSymbols(BytesView data);

// The glyph table: each symbol is drawn as four cells standing for the bits 8, 4, 2 and 1
// of its pattern; the map goes from pattern to symbol. Symbols 0-3 set three cells, 4-7
// one, 8-11 two neighbouring cells (the first and last cell being neighbours).
const std::map<uint8_t, int>& detectorSymbols();

}  // namespace quor::kestivoncode
