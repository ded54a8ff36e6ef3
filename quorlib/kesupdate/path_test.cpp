/*
 * Checks the path functions on literal inputs and expected texts, without touching the file system
 * or the environment.
 */
#include "quorlib/kesupdate/path.h"

#include <gtest/gtest.h>

namespace quor::kesupdate {
namespace {

TEST(PathTest, CleanPath) {
  // In "a/../.." the first ".." removes "a" and the second has nothing left to remove, so it
  // stays; in "/../a" it is dropped, as the path is rooted.
  const std::pair<const char*, const char*> cases[] = {
      {"a//b/./c/", "a/b/c"},
      {"/../a", "/a"},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"a/../..", ".."},
      {"a/b/../../c", "c"},
      {"a/..", "."},
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/./b/../../..", "/"},
      {"./a/", "a"},
      {"a/.../b", "a/.../b"},  // only "." and ".." are special
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << '"' << in << '"';
}

TEST(PathTest, JoinPath) {
  EXPECT_EQ(JoinPath({"/data", "updates"}), "/data/updates");
  EXPECT_EQ(JoinPath({"/data/", "/updates/"}), "/data/updates");
  EXPECT_EQ(JoinPath({"", "kestivon", "updates"}), "kestivon/updates");
  // Cleaning follows joining, so a ".." passed as an element removes the one before it.
  EXPECT_EQ(JoinPath({"a", "..", "b"}), "b");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(PathTest, DataDirFrom) {
  EXPECT_EQ(DataDirFrom(nullptr), "kestivon");
  EXPECT_EQ(DataDirFrom(""), "kestivon");
  EXPECT_EQ(DataDirFrom("/home/u/.local/share/"), "/home/u/.local/share/kestivon");
  EXPECT_EQ(DataDirFrom("rel"), "rel/kestivon");
}

}  // namespace
}  // namespace quor::kesupdate
