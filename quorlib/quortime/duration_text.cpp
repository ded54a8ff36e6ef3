/*
 * Writes nanosecond counts as short duration text and parses such text back. The writer works on
 * the unsigned magnitude, picks a form by its size and puts the minus sign on last. The parser
 * consumes its input from the left, one number with its unit per turn of the loop, and adds each
 * to an unsigned total; the sign is applied after the loop. Magnitudes may reach 2^63 because the
 * most negative int64 count needs it. Microseconds are spelled differently: the writer uses the
 * micro sign, the parser takes "us".
 */
#include "quorlib/quortime/duration_text.h"

#include "quorlib/util/strconv.h"

#include <cstdint>
#include <limits>

namespace quor::quortime {

namespace {

// `v` written with `decimals` implied decimal places, trailing zeros (and a bare point)
// dropped: (1500, 3) is "1.5", (2000, 3) is "2".
std::string WithDecimals(uint64_t v, int decimals) {
  std::string frac;
  bool significant = false;
  // Digits come off the low end, so each goes in at the front; zeros are skipped until another
  // digit appears. For (1050, 3) the 0 is dropped, 5 and 0 make "05", and v is left at 1: "1.05".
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
    // The text grows leftwards from the seconds, and zero minutes stay once there are hours: 3600
    // s gives "0s", "0m0s", then "1h0m0s".
    if (minutes > 0) {
      text = std::to_string(minutes % 60) + "m" + text;
      if (minutes >= 60) text = std::to_string(minutes / 60) + "h" + text;
    }
  }
  return n < 0 ? "-" + text : text;
}

}  // namespace quor::quortime

namespace quor::quortime {

namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds of each unit; zero for an unknown one.
uint64_t UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60 * uint64_t{1'000'000'000};
  if (unit == "h") return 3600 * uint64_t{1'000'000'000};
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail("time: invalid duration " + util::Quote(orig)); };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The sign is already off, so "+0" passes too; "00" goes on and fails for its missing unit.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();
  uint64_t total = 0;
  while (!text.empty()) {
    if (text[0] != '.' && !IsDigit(text[0])) return invalid();
    // The whole part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      // Tested before multiplying, so that the next step cannot wrap uint64.
      if (whole > kMaxMagnitude / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      if (whole > kMaxMagnitude) return invalid();
    }
    const bool has_whole = i > 0;
    text.remove_prefix(i);
    // The fraction: digits kept as long as they fit, the rest only skipped.
    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < text.size() && IsDigit(text[j]); ++j) {
        if (overflow) continue;
        // Digits that no longer fit are still stepped over, so that the unit is found behind them;
        // scale counts just the kept ones.
        if (fraction > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t next = fraction * 10 + static_cast<uint64_t>(text[j] - '0');
        if (next > kMaxMagnitude - 1) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      has_fraction = j > 0;
      text.remove_prefix(j);
    }
    if (!has_whole && !has_fraction) return invalid();
    // The unit.
    size_t u = 0;
    while (u < text.size() && text[u] != '.' && !IsDigit(text[u])) ++u;
    if (u == 0) return Fail("time: missing unit in duration " + util::Quote(orig));
    const std::string_view unit_text = text.substr(0, u);
    text.remove_prefix(u);
    const uint64_t unit = UnitNanoseconds(unit_text);
    // Has to precede the range check below, which divides by unit.
    if (unit == 0) {
      return Fail("time: unknown unit " + util::Quote(unit_text) + " in duration " +
                  util::Quote(orig));
    }
    if (whole > kMaxMagnitude / unit) return invalid();
    uint64_t value = whole * unit;
    if (fraction > 0) {
      // For "1.5h" this adds 5 * (3.6e12 / 10) = 1.8e12 to 3.6e12, which is 90 minutes. The cast
      // drops what is below a nanosecond.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit) / scale));
      if (value > kMaxMagnitude) return invalid();
    }
    total += value;
    if (total > kMaxMagnitude) return invalid();
  }
  if (negative) {
    // 2^63 has no positive int64 to negate, so the minimum is returned directly.
    return std::chrono::nanoseconds(total == kMaxMagnitude ? std::numeric_limits<int64_t>::min()
                                                           : -static_cast<int64_t>(total));
  }
  if (total > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace quor::quortime
