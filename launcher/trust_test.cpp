/*
 * Builds a complete update tree for each table entry, spoils one property of it, and compares the
 * launcher's verdict with the entry's expected error text. The entries are plain data: a name, a
 * change to apply to the paths and a piece of the error, so a new rule needs only a new entry.
 * Entries that change an owner are skipped unless the tests run as root.
 */
#include "launcher/trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "testing/kesupdate/update_tree.h"

namespace quor::launcher {
namespace {

struct Paths {
  std::string updates;  // the updates directory
  std::string dir;      // the update's directory
  std::string program;  // its program
};

// The expected errors below spell this number out, so both must change together.
constexpr uid_t kOtherUser = 65534;

// Each case changes one thing of an otherwise startable update.
struct Case {
  const char* name;
  std::function<void(const Paths&)> change;
  const char* error;  // part of the expected error, nullptr when startable
  bool needs_root = false;
};

// The first entry changes nothing and shows that the tree itself is startable; without it the
// refusals could come from a badly built tree.
const Case kCases[] = {
    {"startable", [](const Paths&) {}, nullptr},
    {"program missing", [](const Paths& p) { ::unlink(p.program.c_str()); }, "does not exist"},
    {"program not executable", [](const Paths& p) { ::chmod(p.program.c_str(), 0644); },
     "is not executable"},
    {"program is a directory",
     [](const Paths& p) {
       ::unlink(p.program.c_str());
       ::mkdir(p.program.c_str(), 0755);
     },
     "is not a regular file"},
    {"program is a link",
     [](const Paths& p) {
       ::rename(p.program.c_str(), (p.dir + "/real.exe").c_str());
       ::symlink("real.exe", p.program.c_str());
     },
     "is not a regular file"},
    {"program writable by group", [](const Paths& p) { ::chmod(p.program.c_str(), 0775); },
     "writable by group or others"},
    {"directory writable by others", [](const Paths& p) { ::chmod(p.dir.c_str(), 0757); },
     "writable by group or others"},
    {"updates directory writable by all, sticky",
     [](const Paths& p) { ::chmod(p.updates.c_str(), 01777); }, "writable by group or others"},
    {"program of another user", [](const Paths& p) { ::chown(p.program.c_str(), kOtherUser, -1); },
     "belongs to user 65534", true},
    {"directory of another user", [](const Paths& p) { ::chown(p.dir.c_str(), kOtherUser, -1); },
     "belongs to user 65534", true},
    {"updates directory of another user",
     [](const Paths& p) { ::chown(p.updates.c_str(), kOtherUser, -1); }, "belongs to user 65534",
     true},
};

class CheckStartableUpdateTest : public ::testing::TestWithParam<Case> {};

TEST_P(CheckStartableUpdateTest, RefusesWhatOthersCouldChoose) {
  const Case& c = GetParam();
  // Skipping comes before the tree is built, so a skipped entry touches no files.
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
  testing::UpdateTree tree;
  Paths p{tree.Join("updates"), tree.Join("updates/1700000000000000"), ""};
  p.program = p.dir + "/KestivonApp.exe";
  testing::WriteVersion(p.dir, "1.2.0", "5");
  testing::WriteProgram(p.dir, "#!/bin/sh\n");
  // The change must follow both writes, since it alters or replaces what they made, and come
  // before the check.
  c.change(p);
  kesupdate::Update update{p.dir, p.program, *kesupdate::SemVer::Parse("1.2.0-5"), 0};

  auto r = CheckStartableUpdate(p.updates, update);
  if (c.error == nullptr) {
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  } else {
    ASSERT_FALSE(r.has_value());
    // Only a part is compared, because the full text starts with the path of this run's tree.
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckStartableUpdateTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so "program
                           // is a link" becomes program_is_a_link. Two entries must still differ
                           // after this replacement.
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             // isalnum is undefined for negative values, which a plain char can
                             // have.
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace quor::launcher
