/*
 * Runs IsMutedByPreferences over a table of preference maps and checks two things for each row:
 * the answer, and how many log lines the malformed lists left behind. The ids stay fixed, so the
 * map is what varies between rows. Each row becomes a test of its own with a new fixture and so a
 * new log capture, which keeps the counts of one row out of the next.
 */
#include "quorlib/preferences/preferences.h"

#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quor::preferences {
namespace {

// Ids whose base32 texts are published (RFC 4648 section 10): "foobar" is "MZXW6YTBOI======",
// "fooba" is "MZXW6YTB", "f" is "MY======".
const std::string kOrg = "foobar";
// Five bytes are 40 bits, exactly eight base32 characters without fill. The other two ids do need
// fill, and the rows that expect a match list them without it, as MZXW6YTBOI and MY.
const std::string kChannel = "fooba";
const std::string kAccount = "f";

struct MuteCase {
  const char* title;
  // Maps a preference key to its raw JSON text. A key left out and a key with an empty value both
  // mean an empty list, with nothing logged.
  std::map<std::string, std::string> preferences;
  bool want;
  int want_logged;  // number of "Error unmarshalling muted prefs: " lines
};

class IsMutedTest : public ::testing::TestWithParam<MuteCase> {
 protected:
  quor::testing::LogCapture log_;
};

TEST_P(IsMutedTest, Answers) {
  const MuteCase& c = GetParam();
  EXPECT_EQ(IsMutedByPreferences(c.preferences, kOrg, kChannel, kAccount), c.want);
  auto lines = log_.Lines();
  ASSERT_EQ(static_cast<int>(lines.size()), c.want_logged);
  // Rows that expect no lines skip this loop. The leading space in the pattern demands that
  // something stands before the message on its line.
  for (const auto& line : lines) {
    EXPECT_NE(line.find(" Error unmarshalling muted prefs: "), std::string::npos) << line;
  }
}

// A malformed list counts as no match, costs one log line and does not stop the search:
// AllMalformed logs 3, and MalformedChannelsThenAccountListed logs 1 and still answers true.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsMutedTest,
    ::testing::Values(
        MuteCase{"NoPreferences", {}, false, 0},
        MuteCase{"EmptyValues",
                 {{"muted-orgs", ""}, {"muted-channels", ""}, {"muted-accounts", ""}},
                 false,
                 0},
        MuteCase{"NullAndEmptyLists", {{"muted-orgs", "null"}, {"muted-channels", "[]"}}, false, 0},
        MuteCase{"OrgListed", {{"muted-orgs", R"(["OTHER","MZXW6YTBOI"])"}}, true, 0},
        // The organisation decides before the other keys are even read.
        MuteCase{"OrgListedWhateverTheRest",
                 {{"muted-orgs", R"(["MZXW6YTBOI"])"},
                  {"muted-channels", "{bad"},
                  {"muted-accounts", "[]"}},
                 true,
                 0},
        MuteCase{"ChannelListed", {{"muted-channels", R"(["MZXW6YTB"])"}}, true, 0},
        MuteCase{"AccountListed", {{"muted-accounts", R"(["MY"])"}}, true, 0},
        MuteCase{"ListedUnderAnotherKey", {{"muted-orgs", R"(["MY","MZXW6YTB"])"}}, false, 0},
        MuteCase{"ListedWithFill",
                 {{"muted-orgs", R"(["MZXW6YTBOI======"])"}, {"muted-accounts", R"(["MY======"])"}},
                 false,
                 0},
        MuteCase{"ListedInLowerCase",
                 {{"muted-orgs", R"(["mzxw6ytboi"])"}, {"muted-accounts", R"(["my"])"}},
                 false,
                 0},
        MuteCase{"MalformedChannelsThenAccountListed",
                 {{"muted-channels", "MZXW6YTB"}, {"muted-accounts", R"(["MY"])"}},
                 true,
                 1},
        MuteCase{"MalformedChannelsNothingElse", {{"muted-channels", "[\"MZXW6YTB\""}}, false, 1},
        MuteCase{"NotAList", {{"muted-orgs", R"({"MZXW6YTBOI":true})"}}, false, 1},
        // One entry that is not a text spoils the whole list.
        MuteCase{"ListWithNumber", {{"muted-channels", R"([1,"MZXW6YTB"])"}}, false, 1},
        MuteCase{"AllMalformed",
                 {{"muted-orgs", "x"}, {"muted-channels", "1"}, {"muted-accounts", "[{}]"}},
                 false,
                 3}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace quor::preferences
