/*
 * Splits an instant into whole seconds and a fraction, breaks the seconds into calendar fields,
 * then appends fraction, offset and zone name. The zero time bypasses the local zone, so TZ does
 * not change its text.
 */
#include "quorlib/quortime/time_text.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace quor::quortime {

std::string TimeString(Time t) {
  using namespace std::chrono;
  const bool zero = IsZeroTime(t);
  // floor rounds down even before 1970, so the fraction stays non-negative: -0.5 s gives second -1
  // and 500000 microseconds.
  const sys_seconds whole = floor<seconds>(t);
  const int64_t micros = duration_cast<microseconds>(t - whole).count();
  const std::time_t secs = static_cast<std::time_t>(whole.time_since_epoch().count());
  std::tm tm{};
  if (zero) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  const long offset = zero ? 0 : tm.tm_gmtoff;
  const char* zone = zero || tm.tm_zone == nullptr ? "UTC" : tm.tm_zone;
  char date[64];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string text = date;
  if (micros != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, "%06lld", static_cast<long long>(micros));
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    text += "." + f;
  }
  // The sign is printed apart from the size: 19800 s is 330 minutes, written +0530.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone_text[32];
  std::snprintf(zone_text, sizeof zone_text, " %c%02ld%02ld ", offset < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  text += zone_text;
  text += zone;
  return text;
}

}  // namespace quor::quortime
