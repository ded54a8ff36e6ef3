/*
 * Runs the update scan, its ordering and the directory checks, mostly against real directories
 * made in a temporary tree. The tests write version files and programs through shared helpers,
 * call the function under test, then compare directory names, log lines and error texts exactly or
 * by their beginning. The sorting test alone builds its values in memory, which lets it set times
 * freely.
 */
#include "quorlib/kesupdate/updates.h"

#include "quorlib/kesupdate/build_version.h"
#include "testing/kesupdate/update_tree.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace quor::kesupdate {
namespace {

using testing::UpdateTree;

// Reduces the updates to their names below `dir`, in the order found: the substr skips `dir` and
// the slash after it. On the way it checks that each program path was derived from its directory,
// so callers get that check as well.
std::vector<std::string> Names(const Updates& updates, const std::string& dir) {
  std::vector<std::string> out;
  for (const Update& u : updates) {
    EXPECT_EQ(u.ExecutablePath, u.DirectoryPath + "/KestivonApp.exe");
    out.push_back(u.DirectoryPath.substr(dir.size() + 1));
  }
  return out;
}

TEST(FindAllKestivonUpdatesTest, MissingDirectoryFailsNamingIt) {
  UpdateTree tree;
  // The path is only composed, not created, so opening it fails.
  std::string dir = tree.Join("updates");
  auto found = FindAllKestivonUpdates(dir);
  ASSERT_FALSE(found.has_value());
  EXPECT_NE(found.error().Text().find(dir), std::string::npos) << found.error().Text();
}

TEST(FindAllKestivonUpdatesTest, PlainFilesOnlyGiveNothing) {
  UpdateTree tree;
  testing::WriteFile(tree.Join("updates/1700000000000000"), "{}");
  // A valid version file lying directly in the scanned directory must not turn that directory, or
  // the file, into an update.
  testing::WriteFile(tree.Join("updates/build-version.json"), R"({"version":"1.2.0","build":"5"})");
  testing::LogCapture log;
  auto found = FindAllKestivonUpdates(tree.Join("updates"));
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_TRUE(found->empty());
  // Plain files are dropped before newUpdate runs, so nothing is logged for them.
  EXPECT_TRUE(log.Lines().empty());
}

// Every bad directory is skipped with its own line; files and links are passed over
// silently; a directory without its program is still listed.
TEST(FindAllKestivonUpdatesTest, SkipsBadDirectoriesWithALine) {
  struct Bad {
    const char* name;
    const char* content;  // nullptr: no build-version file
  };
  const Bad bad[] = {
      {"b1-missing", nullptr},
      {"b2-not-object", "[]"},
      {"b3-no-version", R"({"build":"5"})"},
      {"b4-no-build", R"({"version":"1.2.0"})"},
      {"b5-non-string", R"({"version":"1.2.0","build":5})"},
      {"b6-bad-semver", R"({"version":"01.2.0","build":"5"})"},
  };
  UpdateTree tree;
  const std::string dir = tree.Join("updates");
  for (const Bad& b : bad) {
    testing::MakeDirs(dir + "/" + b.name);
    // With a null content the directory stays empty, which is the missing-file case.
    if (b.content) testing::WriteBuildVersionFile(dir + "/" + b.name, b.content);
  }
  testing::WriteVersion(dir + "/good", "1.2.0", "5");
  testing::WriteProgram(dir + "/good", "");
  testing::WriteVersion(dir + "/no-program", "1.2.0", "6");
  // The link's target is itself a valid update with the highest version. If the scan followed
  // links, "link" would show up last in the list.
  testing::WriteVersion(tree.Join("elsewhere"), "9.0.0", "1");
  ASSERT_EQ(::symlink(tree.Join("elsewhere").c_str(), (dir + "/link").c_str()), 0);

  testing::LogCapture log(testing::CaptureSink::Form::kBody);
  auto found = FindAllKestivonUpdates(dir);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(Names(*found, dir), (std::vector<std::string>{"good", "no-program"}));

  std::vector<std::string> lines = log.Lines();
  // The names b1 to b6 sort in the order of the array, and the scan visits names in order, so line
  // i belongs to bad[i]. The count must be asserted first because the loop indexes `bad` by line.
  ASSERT_EQ(lines.size(), std::size(bad));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string sub = dir + "/" + bad[i].name;
    std::string head = "debug: FindAllKestivonUpdates: newUpdate(" + sub +
                       ") failed: error: getBuildVersion(" + getBuildVersionPath(sub) +
                       ") failed: ";
    // rfind with position 0 tests for a prefix: it yields 0 only if the line starts with `head`.
    // The cause after it is left open.
    EXPECT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(", dir skipped")) << lines[i];
  }
}

TEST(FindAllKestivonUpdatesTest, OrdersByVersionThenTime) {
  UpdateTree tree;
  const std::string dir = tree.Join("updates");
  // name, version, build, modification time
  struct Entry {
    const char* name;
    const char* version;
    const char* build;
    time_t mtime;
  };
  const Entry entries[] = {
      {"1", "1.2.0", "rc1", 100}, {"2", "1.10.0", "2", 100}, {"3", "1.2.0", "10", 100},
      {"4", "1.9.0", "9", 100},   {"5", "1.2.0", "9", 100},  {"6", "1.2.0", "9", 50},
      {"7", "1.2.0", "9", 300},   {"8", "1.2.0", "9", 200},  {"9", "1.2.0", "9", 200},
      {"a", "1.2.0", "9+x", 250},
  };
  for (const Entry& e : entries) testing::WriteVersion(dir + "/" + e.name, e.version, e.build);
  // Times are set in a second pass, after the files are written, because creating a file inside a
  // directory updates that directory's modification time.
  for (const Entry& e : entries) ASSERT_TRUE(testing::SetModTime(dir + "/" + e.name, e.mtime));

  auto found = FindAllKestivonUpdates(dir);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  // 1.2.0-9 by time (build metadata ignored; equal times in name order), then -10, -rc1,
  // 1.9.0, 1.10.0.
  EXPECT_EQ(Names(*found, dir),
            (std::vector<std::string>{"6", "5", "8", "9", "a", "7", "3", "1", "4", "2"}));
}

// A time that could not be read (0) sorts first among equal versions; equal versions with
// equal times keep the order they were given in.
TEST(SortUpdatesTest, UnreadableTimeFirstAndTiesKeepOrder) {
  // Makes an update without touching the disk; the version text must parse, as the result is
  // dereferenced unchecked.
  auto U = [](const char* dir, const char* version, int64_t nanos) {
    return Update{dir, std::string(dir) + "/KestivonApp.exe", *SemVer::Parse(version), nanos};
  };
  Updates updates = {U("a", "1.2.0-9", 7), U("b", "1.2.0-9", 0), U("c", "1.2.0-8", 9),
                     U("d", "1.2.0-9", 7), U("e", "1.2.0-9", 0), U("f", "1.2.0-9", 3)};
  SortUpdates(updates);
  std::string order;
  for (const Update& u : updates) order += u.DirectoryPath;
  // c leads with the lower version 1.2.0-8 despite its later time. Among the 1.2.0-9 entries, b
  // and e have time 0, f has 3, and a and d have 7; both tied pairs keep their given order.
  EXPECT_EQ(order, "cbefad");
}

TEST(CheckValidUpdateTest, NeedsVersionThenProgram) {
  UpdateTree tree;
  testing::WriteVersion(tree.Join("ok"), "1.2.0", "5");
  testing::WriteProgram(tree.Join("ok"), "");
  testing::WriteVersion(tree.Join("no-program"), "1.2.0", "5");
  testing::WriteProgram(tree.Join("no-version"), "");
  testing::MakeDirs(tree.Join("empty"));
  // A directory where the program belongs: nothing the launcher could start.
  testing::WriteVersion(tree.Join("dir-program"), "1.2.0", "5");
  testing::MakeDirs(tree.Join("dir-program") + "/KestivonApp.exe");

  EXPECT_TRUE(CheckValidUpdate(tree.Join("ok")).has_value());
  auto no_program = CheckValidUpdate(tree.Join("no-program"));
  ASSERT_FALSE(no_program.has_value());
  EXPECT_EQ(no_program.error().Text(),
            "file " + tree.Join("no-program") + "/KestivonApp.exe does not exist");
  auto dir_program = CheckValidUpdate(tree.Join("dir-program"));
  ASSERT_FALSE(dir_program.has_value());
  EXPECT_EQ(dir_program.error().Text(),
            "file " + tree.Join("dir-program") + "/KestivonApp.exe is not a regular file");
  // "no-version" has a program and "empty" has neither file, yet both report the version, which
  // shows that it is checked before the program.
  for (const char* name : {"no-version", "empty"}) {
    auto r = CheckValidUpdate(tree.Join(name));
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().Text().rfind("getBuildVersion failed: reading ", 0), 0u)
        << r.error().Text();
  }
}

TEST(GetMainKestivonTest, PathVersionAndUnchangedError) {
  UpdateTree tree;
  testing::WriteVersion(tree.Join("main"), "1.4.2", "311");
  // No program was written to "main", and the call still succeeds: the path is composed, not
  // checked.
  auto main = GetMainKestivon(tree.Join("main"));
  ASSERT_TRUE(main.has_value()) << main.error().Text();
  EXPECT_EQ(main->ExecutablePath, tree.Join("main") + "/KestivonApp.exe");
  // The build number becomes the prerelease part: version 1.4.2 and build 311 give 1.4.2-311.
  EXPECT_EQ(main->Version.String(), "1.4.2-311");

  testing::WriteBuildVersionFile(tree.Join("bad"), R"({"version":"1.4.2"})");
  auto bad = GetMainKestivon(tree.Join("bad"));
  ASSERT_FALSE(bad.has_value());
  // The bare text shows that no prefix is added here, whereas CheckValidUpdate puts
  // "getBuildVersion failed: " in front.
  EXPECT_EQ(bad.error().Text(), "no build available");
}

}  // namespace
}  // namespace quor::kesupdate
