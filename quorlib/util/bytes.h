#pragma once

// Byte strings. Bytes are held in std::string (any byte value, NUL included) and looked
// at through std::string_view, as LevelDB does with its Slice.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quor {

using Bytes = std::string;
using BytesView = std::string_view;

inline const unsigned char* UData(BytesView b) {
  return reinterpret_cast<const unsigned char*>(b.data());
}
inline unsigned char* UData(Bytes& b) { return reinterpret_cast<unsigned char*>(b.data()); }

inline BytesView AsBytes(std::span<const uint8_t> s) {
  return BytesView(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace quor
