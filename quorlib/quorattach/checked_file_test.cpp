/*
 * Exercises the checked file on real files in a temporary directory: paths that cannot be examined
 * or opened, changes made before Close, repeated reading, and closing through an encrypting
 * reader. The fixture supplies a five-byte file with a known modification time, and the tests
 * compare whole error texts. Because times are set by hand, size and time can be changed
 * independently of each other.
 */
#include "quorlib/quorattach/checked_file.h"

#include "quorlib/quorattach/encrypting_reader.h"
#include "quorlib/quorattach/format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace quor::quorattach {
namespace {

// Known modification times, set explicitly, so that no test waits for the clock.
constexpr int64_t kTime1 = 1700000000123456789;
// Lies 1376543211 ns after kTime1, so both the seconds and the nanoseconds differ.
constexpr int64_t kTime2 = 1700000001500000000;

// The stream is closed, and so flushed, when the function returns. Writing also moves the
// modification time to the present, so a test that needs a known time calls SetModTime afterwards.
void WriteFile(const std::string& path, const std::string& data, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream f(path, std::ios::binary | std::ios::out | mode);
  f << data;
}

void SetModTime(const std::string& path, int64_t ns) {
  // kTime1 splits into 1700000000 s and 123456789 ns.
  const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // The first entry is the access time and the second the modification time.
  const timespec times[2] = {t, t};
  // A failed ASSERT in a helper leaves only the helper; the calling test is marked as failed but
  // goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

Bytes ReadRest(util::Reader& r) {
  Bytes out;
  // Deliberately tiny: "hello" needs at least two reads, and an encrypting reader has to hand out
  // its section in parts.
  char buf[3];
  for (;;) {
    Result<size_t> n = r.Read(buf, sizeof buf);
    // Every error ends the loop. One other than the end of the stream fails the test, yet the
    // bytes read so far are still returned.
    if (!n) {
      EXPECT_EQ(n.error(), util::EndOfStream);
      return out;
    }
    out.append(buf, *n);
  }
}

class CheckedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char tmpl[] = "/tmp/checked_file_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/plain.txt";
    WriteFile(path_, "hello");
    SetModTime(path_, kTime1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::string path_;
};

TEST_F(CheckedFileTest, MissingPath) {
  const std::string missing = dir_ + "/nope";
  Result<std::unique_ptr<CheckedFile>> f = NewCheckedFile(missing);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "NewCheckedFile: os.Stat(" + missing + ")  failed: stat " + missing +
                                  ": No such file or directory");
}

// A path that can be examined but not opened: a socket.
TEST_F(CheckedFileTest, PathThatDoesNotOpen) {
  const std::string sock_path = dir_ + "/sock";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, to leave room for the terminating zero that the copy below includes.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // Binding creates the socket's entry in the directory, which is what gives the path something to
  // examine.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Result<std::unique_ptr<CheckedFile>> f = NewCheckedFile(sock_path);
  ::close(sock);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "NewCheckedFile: os.Open(" + sock_path + ") failed: open " + sock_path +
                                  ": No such device or address");
}

// What happens to the file between NewCheckedFile and Close, and what Close says.
TEST_F(CheckedFileTest, CloseReportsChanges) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> meanwhile;
    std::string want;  // "" for success; "$" stands for the path
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, ""},
      {"appended to",
       [](const std::string& p) {
         WriteFile(p, "abc", std::ios::app);
         SetModTime(p, kTime1);  // the size alone tells
       },
       "CheckedFile: FileInfo.Size() changed 5 -> 8: $"},
      {"rewritten at the same length",
       [](const std::string& p) {
         // Five bytes again, so the size check passes and only the time can tell.
         WriteFile(p, "HELLO");
         SetModTime(p, kTime2);
       },
       "CheckedFile: FileInfo.ModTime() changed 1700000000123456789 -> 1700000001500000000: $"},
      {"touched by one nanosecond", [](const std::string& p) { SetModTime(p, kTime1 + 1); },
       "CheckedFile: FileInfo.ModTime() changed 1700000000123456789 -> 1700000000123456790: $"},
      {"deleted while open", [](const std::string& p) { ASSERT_EQ(std::remove(p.c_str()), 0); },
       "Close: os.Stat($)  failed: stat $: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have changed or deleted the file, so each round starts by restoring it.
    WriteFile(path_, "hello");
    SetModTime(path_, kTime1);
    Result<std::unique_ptr<CheckedFile>> f = NewCheckedFile(path_);
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(ReadRest(**f), "hello");
    c.meanwhile(path_);
    Result<void> closed = (*f)->Close();
    std::string want = c.want;
    // The deletion text holds two "$", hence the loop. It ends because the path itself contains
    // none.
    for (size_t at; (at = want.find('$')) != std::string::npos;) want.replace(at, 1, path_);
    if (want.empty()) {
      EXPECT_TRUE(closed) << closed.error().Text();
    } else {
      ASSERT_FALSE(closed);
      EXPECT_EQ(closed.error().Text(), want);
    }
  }
}

TEST_F(CheckedFileTest, RewindReadsTheSameBytesAgain) {
  // Moves the modification time, but before the starting stamp is taken, so the Close at the end
  // still succeeds.
  WriteFile(path_, std::string(1000, 'z') + "end");
  auto f = NewCheckedFile(path_);
  ASSERT_TRUE(f);
  const Bytes first = ReadRest(**f);
  ASSERT_TRUE((*f)->Rewind());
  EXPECT_EQ(ReadRest(**f), first);
  EXPECT_EQ(first.size(), 1003u);
  // The file has 1003 bytes, so three back from the end is offset 1000.
  EXPECT_EQ(*(*f)->Seek(-3, kSeekEnd), 1000);
  EXPECT_EQ(ReadRest(**f), "end");
  EXPECT_EQ((*f)->Seek(0, 7).error().Text(), "Seek with invalid whence: 7");
  EXPECT_TRUE((*f)->Close());
}

// The encrypting reader closes its source, and so runs the check.
TEST_F(CheckedFileTest, ClosingAnEncryptingReaderRunsTheCheck) {
  SetSectionLogging(false);
  auto f = NewCheckedFile(path_);
  ASSERT_TRUE(f);
  auto r = NewEncryptingReader(std::move(*f), RandomKey());
  ASSERT_TRUE(r);
  // Five bytes fill a single section, so one MAC is added to them.
  EXPECT_EQ(ReadRest(**r).size(), 5u + kMACSize);
  // Changes the time as well as the size; the size is compared first and is what the error names.
  WriteFile(path_, "!", std::ios::app);
  Result<void> closed = (*r)->Close();
  // Switched back on ahead of the ASSERT, which would leave the test on failure.
  SetSectionLogging(true);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "CheckedFile: FileInfo.Size() changed 5 -> 6: " + path_);
}

}  // namespace
}  // namespace quor::quorattach
