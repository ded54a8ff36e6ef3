#include "quorappglue/log_rotation/log_rotation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace quor::log_rotation {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kStart = 1700000000000000;  // microseconds

class LogRotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/log_rotation_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    WaitForPruning();
    fs::remove_all(dir_);
  }

  // A rotater whose clock advances by one microsecond per new file.
  std::unique_ptr<LogRotater> Rotater() {
    return std::make_unique<LogRotater>(dir_.string(), [this] { return kStart + ticks_++; });
  }
  static std::string Name(int64_t tick) {
    return "kestivon_" + std::to_string(kStart + tick) + ".log";
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Touch(const std::string& name) const { std::ofstream(dir_ / name) << "x"; }

  fs::path dir_;
  int64_t ticks_ = 0;
};

TEST_F(LogRotationTest, NoFileBeforeTheFirstLine) {
  auto r = Rotater();
  EXPECT_TRUE(Files().empty());
  r->Write("first\n");
  EXPECT_EQ(Files(), std::vector<std::string>{Name(0)});
  EXPECT_EQ(Read(Name(0)), "first\n");
  WaitForPruning();
}

// Lines adding up to exactly the limit stay in one file; the next byte starts a new one.
TEST_F(LogRotationTest, AFileMayReachTheLimitExactly) {
  auto r = Rotater();
  r->Write(std::string(kMaxLogFileBytes - 1, 'a'));
  r->Write("b");
  EXPECT_EQ(Files().size(), 1u);
  EXPECT_EQ(fs::file_size(dir_ / Name(0)), kMaxLogFileBytes);
  r->Write("c");
  EXPECT_EQ(Files(), (std::vector<std::string>{Name(0), Name(1)}));
  EXPECT_EQ(Read(Name(1)), "c");
  WaitForPruning();
}

// A line longer than the limit starts a new file and is written into it whole.
TEST_F(LogRotationTest, AnOverlongLineIsWrittenWhole) {
  auto r = Rotater();
  r->Write("small\n");
  r->Write(std::string(kMaxLogFileBytes + 10, 'x'));
  r->Write("after\n");
  EXPECT_EQ(Files(), (std::vector<std::string>{Name(0), Name(1), Name(2)}));
  EXPECT_EQ(fs::file_size(dir_ / Name(1)), kMaxLogFileBytes + 10);
  WaitForPruning();
}

// However lines are batched, the files and their bytes are the ones that writing the same
// lines one by one makes: a batch rotates exactly where a single line would.
TEST_F(LogRotationTest, BatchesRotateWhereSingleLinesWould) {
  std::mt19937 rng(17);
  std::vector<std::string> lines;
  for (int i = 0; i < 120; ++i) {
    size_t size = std::uniform_int_distribution<size_t>(1, 200000)(rng);
    lines.push_back(std::string(size - 1, static_cast<char>('a' + i % 26)) + "\n");
  }
  lines.insert(lines.begin() + 40, std::string(kMaxLogFileBytes + 10, 'X'));  // alone in its file
  lines.insert(lines.begin() + 80, std::string(kMaxLogFileBytes, 'Y'));  // fills a file exactly

  auto write = [&](const std::string& sub, bool batched) {
    fs::path dir = dir_ / sub;
    fs::create_directory(dir);
    int64_t tick = 0;
    LogRotater r(dir.string(), [&] { return kStart + tick++; });
    if (!batched) {
      for (const auto& line : lines) r.Write(line);
    } else {
      for (size_t at = 0; at < lines.size();) {
        size_t n = std::min(lines.size() - at, std::uniform_int_distribution<size_t>(1, 30)(rng));
        quorlog::LineBatch batch;
        for (size_t i = at; i < at + n; ++i) batch.Add(lines[i]);
        r.WriteBatch(batch);
        at += n;
      }
    }
    r.Close();
    WaitForPruning();
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      files.emplace_back(e.path().filename().string(), text.str());
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  auto single = write("single", false);
  auto batched = write("batched", true);
  ASSERT_GE(single.size(), 5u);
  ASSERT_LE(single.size(), kLogFilesKept);  // nothing pruned, so every file is compared
  ASSERT_EQ(batched.size(), single.size());
  for (size_t i = 0; i < single.size(); ++i) {
    EXPECT_EQ(batched[i].first, single[i].first);
    EXPECT_TRUE(batched[i].second == single[i].second) << single[i].first;
    EXPECT_TRUE(single[i].second.size() <= kMaxLogFileBytes ||
                single[i].second.size() == kMaxLogFileBytes + 10);
  }
}

// Rotation through the process-wide logger: 12 files' worth of lines leave the 10 newest,
// each full to the limit and readable by the owner only, whatever the file-creation mask.
TEST_F(LogRotationTest, RotationAtTheLimitKeepsTenOwnerOnlyFiles) {
  mode_t old_mask = ::umask(0);
  auto r = std::shared_ptr<LogRotater>(Rotater());
  quorlog::SetSink(r);
  // With the date prefix and line end, each line is exactly half the limit.
  const size_t prefix = std::string("2026/12/14 13:50:00 ").size();
  const std::string message(kMaxLogFileBytes / 2 - prefix - 1, 'm');
  for (int i = 0; i < 24; ++i) quorlog::Log(message);
  quorlog::Flush();
  WaitForPruning();
  quorlog::SetSink(nullptr);
  ::umask(old_mask);

  std::vector<std::string> expected;
  for (int tick = 2; tick < 12; ++tick) expected.push_back(Name(tick));
  ASSERT_EQ(Files(), expected);
  for (const auto& name : expected) {
    EXPECT_EQ(fs::file_size(dir_ / name), kMaxLogFileBytes) << name;
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600) << name;
  }
}

// Opening a new file among 12 matching ones removes the 3 oldest; names of another shape
// are never touched.
TEST_F(LogRotationTest, PruningRemovesOnlyTheOldestMatchingFiles) {
  const std::vector<std::string> others = {"kestivon_launcher.log", "kestivon_123.log.bak",
                                           "kestivon_.log",         "xkestivon_1.log",
                                           "kestivon_12a.log",      "notes.txt"};
  for (const auto& name : others) Touch(name);
  for (int i = 0; i < 12; ++i) Touch("kestivon_" + std::to_string(1600000000000000 + i) + ".log");
  auto r = Rotater();
  r->Write("line\n");
  WaitForPruning();

  std::vector<std::string> expected = others;
  for (int i = 3; i < 12; ++i)
    expected.push_back("kestivon_" + std::to_string(1600000000000000 + i) + ".log");
  expected.push_back(Name(0));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Files(), expected);
}

TEST_F(LogRotationTest, AnExistingFileOfTheSameNameIsAppendedTo) {
  std::ofstream(dir_ / Name(0)) << "old\n";
  auto r = Rotater();
  r->Write("new\n");
  EXPECT_EQ(Read(Name(0)), "old\nnew\n");
  WaitForPruning();
}

// Lines are lost while no file can be opened; each later line tries again.
TEST_F(LogRotationTest, AMissingDirectoryLosesLinesUntilItExists) {
  fs::path sub = dir_ / "later";
  LogRotater r(sub.string(), [this] { return kStart + ticks_++; });
  r.Write("lost\n");
  fs::create_directory(sub);
  r.Write("kept\n");
  WaitForPruning();
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(sub)) files.push_back(e.path().filename().string());
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(sub / files[0]);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "kept\n");
}

TEST_F(LogRotationTest, AnEmptyDirectoryIsTheWorkingDirectory) {
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  {
    LogRotater r("", [] { return kStart; });
    r.Write("here\n");
    WaitForPruning();
  }
  fs::current_path(old);
  EXPECT_EQ(Read(Name(0)), "here\n");
}

// Only the first SetLogdir of the process counts.
TEST_F(LogRotationTest, OnlyTheFirstSetLogdirCounts) {
  fs::path first = dir_ / "first", second = dir_ / "second";
  fs::create_directory(first);
  fs::create_directory(second);
  SetLogdir(first.string());
  SetLogdir(second.string());
  quorlog::Log("debug: hello");
  Close();
  quorlog::Log("debug: after close");
  WaitForPruning();
  EXPECT_TRUE(fs::is_empty(second));
  ASSERT_FALSE(fs::is_empty(first));
  for (const auto& e : fs::directory_iterator(first)) {
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.ends_with(" debug: hello\n")) << text;
  }
  quorlog::SetSink(nullptr);
}

}  // namespace
}  // namespace quor::log_rotation
