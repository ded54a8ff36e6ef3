/*
 * Runs the version reader against entries made under an UpdateTree. The table case gives each row
 * its own directory, named after the row, and compares either the version text or part of the
 * error. The last case puts other kinds of file system entries at the same path. The path helpers
 * are checked on text alone.
 */
#include "quorlib/kesupdate/build_version.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/kesupdate/update_tree.h"

namespace quor::kesupdate {
namespace {

// The results are cleaned as well as joined: doubled slashes and single dots go, and a relative
// directory stays relative.
TEST(BuildVersionTest, LayoutPaths) {
  EXPECT_EQ(getKestivonBinaryPath("/opt/k/"), "/opt/k/KestivonApp.exe");
  EXPECT_EQ(getBuildVersionPath("/opt/k//"), "/opt/k/resources/app/build-version.json");
  EXPECT_EQ(getBuildVersionPath("rel/./k"), "rel/k/resources/app/build-version.json");
}

// Each content of the file either gives `version` or fails with an error containing `error`.
TEST(BuildVersionTest, ReadsOnlyObjectsOfStrings) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* version;  // expected version text, or nullptr
    const char* error;    // expected part of the error text
  };
  // The "array" and "string" rows are valid JSON but not objects, and the null in an extra member
  // shows that unused members are checked too. Empty members pass the JSON checks and fail in
  // SemVer::Parse: an empty version gives "-5", with nothing before the hyphen, and an empty build
  // gives "1.2.0-", which ends in an empty identifier.
  const Case cases[] = {
      {"missing file", nullptr, nullptr, "failed: No such file or directory"},
      {"not JSON", "version=1.2.0", nullptr, "decoding JSON failed"},
      {"truncated", R"({"version": "1.2.0", "build": )", nullptr, "decoding JSON failed"},
      {"array", R"(["1.2.0", "5"])", nullptr, "decoding JSON failed"},
      {"string", R"("1.2.0-5")", nullptr, "decoding JSON failed"},
      {"no version", R"({"build": "5"})", nullptr, "no version available"},
      {"no build", R"({"version": "1.2.0"})", nullptr, "no build available"},
      {"names are exact", R"({"Version": "1.2.0", "build": "5"})", nullptr, "no version available"},
      {"number", R"({"version": "1.2.0", "build": 5})", nullptr, "decoding JSON failed"},
      {"boolean", R"({"version": true, "build": "5"})", nullptr, "decoding JSON failed"},
      {"object", R"({"version": {"v": "1.2.0"}, "build": "5"})", nullptr, "decoding JSON failed"},
      {"array member", R"({"version": ["1.2.0"], "build": "5"})", nullptr, "decoding JSON failed"},
      {"null", R"({"version": "1.2.0", "build": null})", nullptr, "decoding JSON failed"},
      {"null in an extra member", R"({"version": "1.2.0", "build": "5", "c": null})", nullptr,
       "decoding JSON failed"},
      {"empty version", R"({"version": "", "build": "5"})", nullptr,
       "parsing semantic version \"-5\" failed"},
      {"empty build", R"({"version": "1.2.0", "build": ""})", nullptr,
       "parsing semantic version \"1.2.0-\" failed"},
      {"leading zero build", R"({"version": "1.2.0", "build": "007"})", nullptr,
       "parsing semantic version \"1.2.0-007\" failed"},
      {"two-part version", R"({"version": "1.2", "build": "5"})", nullptr, "parsing semantic version"},
      {"extra string members", R"({"commit": "abc", "version": "1.4.2", "date": "x", "build": "311"})",
       "1.4.2-311", nullptr},
      {"alphanumeric build", R"({"version": "1.2.0", "build": "rc.1"})", "1.2.0-rc.1", nullptr},
  };
  testing::UpdateTree tree;
  for (const Case& c : cases) {
    std::string dir = tree.Join(c.name);
    testing::MakeDirs(dir);
    if (c.content != nullptr) testing::WriteBuildVersionFile(dir, c.content);
    auto v = getBuildVersion(getBuildVersionPath(dir));
    if (c.version != nullptr) {
      ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().Text();
      EXPECT_EQ(v->String(), c.version) << c.name;
    } else {
      ASSERT_FALSE(v.has_value()) << c.name;
      // Only part of the text is compared, since a read error also holds the path, which depends
      // on where the tree lies.
      EXPECT_NE(v.error().Text().find(c.error), std::string::npos) << c.name << ": " << v.error().Text();
    }
  }
}

// What lies in place of the file is not read as one: a directory fails, and a FIFO fails at
// once instead of waiting for a writer.
TEST(BuildVersionTest, RefusesWhatIsNotARegularFile) {
  testing::UpdateTree tree;
  std::string as_dir = getBuildVersionPath(tree.Join("dir"));
  // This directory stands at the path of the JSON file itself. A directory can be opened for
  // reading, so it is the regular-file check that refuses it.
  testing::MakeDirs(as_dir);
  std::string as_fifo = getBuildVersionPath(tree.Join("fifo"));
  // Only the parents are made here, as mkfifo fails when the last name already exists.
  testing::MakeDirs(std::filesystem::path(as_fifo).parent_path().string());
  ASSERT_EQ(::mkfifo(as_fifo.c_str(), 0644), 0);
  for (const std::string& path : {as_dir, as_fifo}) {
    auto v = getBuildVersion(path);
    ASSERT_FALSE(v.has_value()) << path;
    // rfind with position 0 can match only at the beginning, so this tests for a prefix and leaves
    // the cause open.
    EXPECT_EQ(v.error().Text().rfind("reading " + path + " failed: ", 0), 0u) << v.error().Text();
  }
}

}  // namespace
}  // namespace quor::kesupdate
