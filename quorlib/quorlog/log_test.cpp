#include "quorlib/quorlog/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "testing/log_capture.h"

namespace quor::quorlog {
namespace {

// Strips the date prefix and line end.
std::string Body(const std::string& line) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(line, prefix)) << line;
  std::string body = std::regex_replace(line, prefix, "");
  EXPECT_EQ(body.back(), '\n');
  body.pop_back();
  return body;
}

class LogTest : public ::testing::Test {
 protected:
  quor::testing::LogCapture log_;
};

TEST_F(LogTest, TaggedLevels) {
  stdoutTagLogger log("setFaketime");
  log.Debug("a %d", 1);
  log.Info("b %s", "x");
  log.Warn("c");
  log.Error("d %x", 255);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Body(lines[0]), "debug: setFaketime a 1");
  EXPECT_EQ(Body(lines[1]), "info: setFaketime b x");
  EXPECT_EQ(Body(lines[2]), "warning: setFaketime c");
  EXPECT_EQ(Body(lines[3]), "error: setFaketime d ff");
}

TEST_F(LogTest, LinesStayWholeUnderConcurrency) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Logf("debug: thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 800u);
  static const std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} debug: thread \d line \d+\n$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, whole)) << l;
}

TEST(ID2String, Forms) {
  EXPECT_EQ(ID2String(""), "00000");
  EXPECT_EQ(ID2String(std::string("\x0a\x0b", 2)), "0A0B");
  std::string hash(32, '\0');
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<char>(0xa0 + i);
  EXPECT_EQ(ID2String(hash), "A0A1A2A3A4");
}

TEST(CriticalDeathTest, LogsCallerPlaceAndEnds) {
  EXPECT_EXIT(
      {
        stdoutTagLogger log("tag");
        log.Critical("broken %d", 7);
      },
      ::testing::ExitedWithCode(1), R"(RUNTIME: line #[0-9]+ ".*log_test\.cpp"(.|\n)*critical: tag broken 7)");
}

}  // namespace
}  // namespace quor::quorlog
