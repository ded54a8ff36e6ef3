#include "quorlib/quortime/duration_text.h"

#include <cstdint>

namespace quor::quortime {

namespace {

// `v` written with `decimals` implied decimal places, trailing zeros (and a bare point)
// dropped: (1500, 3) is "1.5", (2000, 3) is "2".
std::string WithDecimals(uint64_t v, int decimals) {
  std::string frac;
  bool significant = false;
  for (int i = 0; i < decimals; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    v /= 10;
    significant = significant || digit != '0';
    if (significant) frac.insert(frac.begin(), digit);
  }
  std::string text = std::to_string(v);
  if (!frac.empty()) text += "." + frac;
  return text;
}

}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // The magnitude as unsigned, so that the most negative value has one too.
  const uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string text;
  if (u < 1'000) {
    text = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    text = WithDecimals(u, 3) + "\u00b5s";
  } else if (u < 1'000'000'000) {
    text = WithDecimals(u, 6) + "ms";
  } else {
    const uint64_t secondsPart = u % 60'000'000'000;
    const uint64_t minutes = u / 60'000'000'000;
    text = WithDecimals(secondsPart, 9) + "s";
    if (minutes > 0) {
      text = std::to_string(minutes % 60) + "m" + text;
      if (minutes >= 60) text = std::to_string(minutes / 60) + "h" + text;
    }
  }
  return n < 0 ? "-" + text : text;
}

}  // namespace quor::quortime
