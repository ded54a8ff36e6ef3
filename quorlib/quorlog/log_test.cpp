#include "quorlib/quorlog/log.h"
#include "quorlib/quorlog/log_parts.h"

#include "testing/log_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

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
  StdoutTagLogger log("setFaketime");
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

// Formats with only %s, %d and %% take a quicker way than printf; both must agree.
TEST_F(LogTest, FormatsAsPrintfDoes) {
  const char* null_text = nullptr;
  Logf("debug: %s: %d %s %s", "ExecuteHTTPTask", 404, "404 Not Found", "https://h/x?a=%20");
  Logf("100%% %s%d%s", "", -2147483647 - 1, "end");
  Logf("no conversions");
  Logf("%s", null_text);
  Logf("warning: %s failed with %s, continue", "x", "no such setting (2)");
  Logf("mixed %s %x %d", "a", 255, 7);  // another conversion: printf formats the line
  Logf("%d%%", 0);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(Body(lines[0]), "debug: ExecuteHTTPTask: 404 404 Not Found https://h/x?a=%20");
  EXPECT_EQ(Body(lines[1]), "100% -2147483648end");
  EXPECT_EQ(Body(lines[2]), "no conversions");
  EXPECT_EQ(Body(lines[3]), "(null)");
  EXPECT_EQ(Body(lines[4]), "warning: x failed with no such setting (2), continue");
  EXPECT_EQ(Body(lines[5]), "mixed a ff 7");
  EXPECT_EQ(Body(lines[6]), "0%");
}

TEST_F(LogTest, LogPartsWritesTheLineLogfWould) {
  const std::string address = "https://h:443/x%20y";
  Logf("debug: ExecuteHTTPTask: %d %s %s", 404, "404 Not Found", address.c_str());
  LogParts({"debug: ExecuteHTTPTask: ", "404", " ", "404 Not Found", " ", address});
  LogParts({});
  LogParts({"", "one", "", " piece\n"});  // a line end of its own is not doubled
  const std::string long_part(kMaxLineBytes, 'x');
  LogParts({long_part, "y"});
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(Body(lines[1]), Body(lines[0]));
  EXPECT_EQ(Body(lines[1]), "debug: ExecuteHTTPTask: 404 404 Not Found https://h:443/x%20y");
  EXPECT_EQ(Body(lines[2]), "");
  EXPECT_EQ(Body(lines[3]), "one piece");
  EXPECT_TRUE(lines[4].ends_with(std::string(16, 'x') + "... (" +
                                 std::to_string(kMaxLineBytes + 1) + " bytes)\n"));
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
  static const std::regex whole(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} debug: thread \d line \d+\n$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, whole)) << l;
}

TEST(CutValue, Table) {
  const std::string e_acute = "\xC3\xA9";  // two bytes
  const struct {
    std::string value;
    size_t max;
    std::string cut;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes)"},
      {std::string(5 * 1024 * 1024, 'm'), 3, "mmm... (5242880 bytes)"},
      // A cut never splits a UTF-8 sequence.
      {"abc" + e_acute + "x", 4, "abc... (6 bytes)"},
      {"abc" + e_acute + "x", 5, "abc" + e_acute + "... (6 bytes)"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 6, "\xF0\x9F\x98\x80... (8 bytes)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CutValue(c.value, c.max), c.cut) << c.value.substr(0, 16) << " at " << c.max;
}

TEST_F(LogTest, AnOverlongMessageIsCutWithItsLengthNoted) {
  Log(std::string(kMaxLineBytes + 1, 'x'));
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string body =
      std::string(kMaxLineBytes, 'x') + "... (" + std::to_string(kMaxLineBytes + 1) + " bytes)\n";
  EXPECT_EQ(lines[0].size(), 20 + body.size());
  EXPECT_TRUE(lines[0].ends_with(body));
}

// A sink that writes in batches, keeping what it was given.
class BatchSink : public quorlog::Sink {
 public:
  void Write(std::string_view line) override {
    ADD_FAILURE() << "a batched sink got a single line";
  }
  bool WritesInBatches() const override { return true; }
  void WriteBatch(const LineBatch& lines) override {
    EXPECT_FALSE(inside_.exchange(true)) << "batches overlap";
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < lines.size(); ++i) lines_.emplace_back(lines.line(i));
    }
    inside_ = false;
    arrived_.notify_all();
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until `n` lines have arrived; false when they have not after a generous guard.
  bool WaitForLines(size_t n) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= n; });
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::atomic<bool> inside_{false};  // a WriteBatch is running
  std::vector<std::string> lines_;
  bool closed_ = false;
};

// Lines reach a batched sink on their own (the writer task, woken by the length of the
// queue), whole, in order per task, and none is lost, with many tasks logging at once.
TEST(BatchedLog, EveryLineArrivesInOrder) {
  auto sink = std::make_shared<BatchSink>();
  SetSink(sink);
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Logf("debug: thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  // All but the last few are handed over without a flush, a change of sink or a timer.
  ASSERT_TRUE(sink->WaitForLines(kThreads * kLines - (kWakeLines - 1)));
  SetSink(nullptr);  // the rest
  EXPECT_TRUE(sink->closed());
  std::vector<int> next(kThreads, 0);
  static const std::regex form(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} debug: thread (\d) line (\d+)\n$)");
  for (const auto& line : sink->Lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << line;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
}

// Flush, a change of sink and closing hand every queued line to the sink that was
// installed when it was logged.
TEST(BatchedLog, QueuedLinesGoToTheirSinkBeforeItIsReplaced) {
  auto first = std::make_shared<BatchSink>();
  auto second = std::make_shared<BatchSink>();
  SetSink(first);
  for (int i = 0; i < 100; ++i) Logf("debug: first %d", i);
  Flush();
  EXPECT_EQ(first->Lines().size(), 100u);
  Log("debug: last of first");
  SetSink(second);
  Log("debug: second");
  CloseSink();
  Log("debug: nowhere");
  EXPECT_EQ(first->Lines().size(), 101u);
  EXPECT_TRUE(first->Lines().back().ends_with("debug: last of first\n"));
  ASSERT_EQ(second->Lines().size(), 1u);
  EXPECT_TRUE(second->Lines()[0].ends_with("debug: second\n"));
  EXPECT_TRUE(second->closed());
  SetSink(nullptr);
}

// The closing line is the last line the sink gets, while other tasks go on logging before
// and after it; their lines before it all arrive, in order.
TEST(BatchedLog, TheClosingLineIsTheLast) {
  auto sink = std::make_shared<BatchSink>();
  SetSink(sink);
  constexpr int kThreads = 4, kLines = 20000, kBeforeClosing = 2000;
  std::atomic<int> logged[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        Logf("debug: thread %d line %d", t, i);
        ++logged[t];
      }
    });
  }
  for (int t = 0; t < kThreads; ++t) {
    while (logged[t].load() < kBeforeClosing) std::this_thread::yield();
  }
  CloseSinkAfter("debug: Exit");
  for (auto& th : threads) th.join();
  EXPECT_TRUE(sink->closed());
  const std::vector<std::string> lines = sink->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(" debug: Exit\n")) << lines.back();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.ends_with(" debug: Exit\n"); }),
            1);
  std::vector<int> next(kThreads, 0);
  static const std::regex form(R"(^.* debug: thread (\d) line (\d+)\n$)");
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, form)) << lines[i];
    EXPECT_EQ(std::stoi(m[2]), next[std::stoi(m[1])]++) << lines[i];
  }
  SetSink(nullptr);
}

// A batched sink over a file, for the death test below.
class FileSink final : public quorlog::Sink {
 public:
  explicit FileSink(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  void Write(std::string_view line) override { (void)!::write(fd_, line.data(), line.size()); }
  bool WritesInBatches() const override { return true; }
  void Close() override { ::close(fd_); }

 private:
  int fd_;
};

// The lines queued before a critical line are written before it, and the process ends.
TEST(CriticalDeathTest, WritesTheQueuedLinesFirst) {
  char tmpl[] = "/tmp/quorlog_critical_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/log";
  EXPECT_EXIT(
      {
        SetSink(std::make_shared<FileSink>(path));
        for (int i = 0; i < 1000; ++i) Logf("debug: before %d", i);
        StdoutTagLogger("tag").Critical("broken");
      },
      ::testing::ExitedWithCode(1), "");
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(20));
  ASSERT_EQ(lines.size(), 1002u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(lines[i], "debug: before " + std::to_string(i));
  EXPECT_TRUE(lines[1000].starts_with("RUNTIME: line #")) << lines[1000];
  EXPECT_EQ(lines[1001], "critical: tag broken");
  std::remove(path.c_str());
  ::rmdir(tmpl);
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
        StdoutTagLogger log("tag");
        log.Critical("broken %d", 7);
      },
      ::testing::ExitedWithCode(1),
      R"(RUNTIME: line #[0-9]+ ".*log_test\.cpp"(.|\n)*critical: tag broken 7)");
}

}  // namespace
}  // namespace quor::quorlog
