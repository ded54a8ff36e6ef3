#pragma once

// One step over UTF-8 text, as the full-text code reads typed search text.

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quor::fts {

// The code point at s[i] (negative for bytes that are no valid UTF-8: ICU's stepping)
// and the offset after it.
struct Utf8Step {
  int32_t cp;
  size_t next;
};

inline Utf8Step NextAt(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  auto at = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(p, at, length, c);
  return {c, static_cast<size_t>(at)};
}

}  // namespace quor::fts
