/*
 * Checks the text of fixed UTC instants under several TZ settings, each put in place for one table
 * row and undone before the next. TZ belongs to the whole process, so these cases must not run
 * beside other threads that use the environment or local time.
 */
#include "quorlib/quortime/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quor::quortime {
namespace {

using namespace std::chrono;

// Sets TZ for the life of the object.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    // Copied at once, because the later setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // localtime_r is not required to reread TZ itself, so tzset applies the change.
    tzset();
  }
  ~ScopedZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The arguments are UTC; an expected text differs by the row's offset, so 14:03:22 reads 09:03:22
// under EST5.
Time At(int y, int mo, int d, int h, int mi, int s, int64_t us) {
  return time_point_cast<Duration>(sys_days{year{y} / mo / d} + hours{h} + minutes{mi} +
                                   seconds{s} + microseconds{us});
}

TEST(TimeString, Table) {
  const struct {
    const char* zone;
    Time t;
    const char* text;
  } cases[] = {
      {"UTC0", At(2016, 10, 5, 14, 3, 22, 123456), "2016-10-05 14:03:22.123456 +0000 UTC"},
      {"UTC0", At(2016, 10, 5, 14, 3, 22, 120000), "2016-10-05 14:03:22.12 +0000 UTC"},
      {"UTC0", At(2016, 10, 5, 14, 3, 22, 0), "2016-10-05 14:03:22 +0000 UTC"},
      {"UTC0", At(2016, 10, 5, 14, 3, 22, 1000), "2016-10-05 14:03:22.001 +0000 UTC"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2016, 10, 5, 14, 3, 22, 500000),
       "2016-10-05 16:03:22.5 +0200 CEST"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2016, 12, 5, 14, 3, 22, 0),
       "2016-12-05 15:03:22 +0100 CET"},
      {"EST5", At(2016, 10, 5, 14, 3, 22, 0), "2016-10-05 09:03:22 -0500 EST"},
      {"IST-5:30", At(2016, 10, 5, 14, 3, 22, 0), "2016-10-05 19:33:22 +0530 IST"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", ZeroTime(), "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    EXPECT_EQ(TimeString(c.t), c.text) << c.zone;
  }
}

}  // namespace
}  // namespace quor::quortime
