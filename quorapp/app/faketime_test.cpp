// The test clock of FAKETIME_DECREMENT_FILE.

#include "quorapp/app/faketime.h"

#include "quorlib/quortime/quortime.h"
#include "testing/dbutil/test_support.h"
#include "testing/log_capture.h"
#include "testing/scoped_environment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace quor::quorapp {
namespace {

using namespace std::chrono_literals;

// The clock's reading minus the real time, in whole minutes.
int64_t MinutesOff(const quortime::Clock& clock) {
  // The clock is read slightly before the real time, so the difference falls a little short of the
  // exact shift. Rounding to the nearest minute absorbs this: for "-30m" it is just under 30
  // minutes, which truncation would turn into 29.
  const auto off = clock() - quortime::SystemNow();
  return std::chrono::round<std::chrono::minutes>(off).count();
}

class FaketimeTest : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a clock reads it.
  void Write(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }
  dbutil::testing::TempDir dir_;
  // Declared after dir_, because members are initialized in declaration order and this one uses
  // dir_. No file exists at the path until Write is called.
  std::string path_ = dir_.path() + "/faketime";
};

TEST_F(FaketimeTest, TheFileDecidesOnEveryCall) {
  testing::LogCapture log(testing::CaptureSink::Form::kBody);
  // One clock serves all the rows, so a clock that kept its first reading of the file would fail
  // from the second row on.
  const quortime::Clock clock = FaketimeClock(path_);
  const struct {
    const char* content;  // nullptr: no file
    int64_t minutes_off;
    const char* line;
  } cases[] = {
      {"1h", -60, "debug: Faketime: Decementing by 1h0m0s"},
      {"90m", -90, "debug: Faketime: Decementing by 1h30m0s"},
      {"-30m", 30, "debug: Faketime: Decementing by -30m0s"},
      {"1h\n", 0, "debug: Faketime: ParseDuration failed: time: unknown unit \"h\\n\""},
      {" 1h", 0, "debug: Faketime: ParseDuration failed: time: invalid duration"},
      {"", 0, "debug: Faketime: ParseDuration failed: time: invalid duration \"\""},
      {nullptr, 0, "debug: Faketime: ReadFile failed: "},
  };
  for (const auto& c : cases) {
    // Gives the nullptr row its missing file. The result is ignored, since the first row has
    // nothing to remove yet.
    std::remove(path_.c_str());
    if (c.content) Write(c.content);
    log.sink().Take();
    EXPECT_EQ(MinutesOff(clock), c.minutes_off) << (c.content ? c.content : "(no file)");
    // MinutesOff calls the clock once, so exactly one line is expected for each row.
    EXPECT_EQ(log.sink().Count(c.line), 1) << (c.content ? c.content : "(no file)");
  }
}

TEST_F(FaketimeTest, SetFaketimeInstallsTheClockForTheProcess) {
  testing::LogCapture log(testing::CaptureSink::Form::kBody);
  quortime::ScopedNowForTest restore(nullptr);  // puts the process clock back afterwards
  {
    // Without the variable setFaketime must leave the process clock as it is, so the offset stays
    // 0.
    testing::ScopedEnvironment env({"FAKETIME_DECREMENT_FILE"}, {});
    setFaketime();
    EXPECT_EQ(log.sink().Count("debug: setFaketime No change to system time"), 1);
    EXPECT_EQ(MinutesOff(quortime::now), 0);
  }
  Write("1h");
  testing::ScopedEnvironment env({}, {{"FAKETIME_DECREMENT_FILE", path_}});
  setFaketime();
  EXPECT_EQ(log.sink().Count("debug: setFaketime Setting Faketime-file to \"" + path_ + "\""), 1);
  EXPECT_EQ(MinutesOff(quortime::now), -60);
  // setFaketime is not called again: the clock already installed must notice by itself that the
  // file is gone.
  std::remove(path_.c_str());
  EXPECT_EQ(MinutesOff(quortime::now), 0) << "real time again once the file is gone";
}

}  // namespace
}  // namespace quor::quorapp
