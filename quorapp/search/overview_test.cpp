/*
 * Feeds hand-built SearchProgress values to MakeOverview and checks the resulting fields, the
 * exact JSON and the diagnostic texts. No search runs: each test fills in the done flags and
 * counts itself, so it can hold a search at a given moment. Expected keys come from the same id
 * conversion that the overview uses. The last test also covers the text form of a page of
 * messages.
 */
#include "quorapp/search/overview.h"

#include "quorlib/util/idtext.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::search {
namespace {

// The maps sort by user form, and the JSON test expects the first organisation's key before the
// second's, so new fill bytes must keep that order.
const Bytes kOrgA(32, '\x01');
const Bytes kOrgB(32, '\x02');
const Bytes kChan1(32, '\x11');
const Bytes kChan2(32, '\x12');
const Bytes kChan3(32, '\x13');

std::string UserText(const Bytes& id) { return util::UserStrFromID(id); }

TEST(Overview, TwoOrganisationsBeforeAnyChannelFinished) {
  SearchProgress p;
  p.orgs = {{kOrgA, false, {{kChan1, false, 0}, {kChan2, false, 0}}},
            {kOrgB, false, {{kChan3, false, 0}}}};
  const Overview o = MakeOverview(p);
  // Compared as a whole, so the single blank of indentation per level and the order of the keys
  // count too.
  std::string want = R"({
 "error": "",
 "results": 0,
 "finished": false,
 "orgs": {
  "ORG_A": {
   "results": 0,
   "finished": false,
   "channels": {}
  },
  "ORG_B": {
   "results": 0,
   "finished": false,
   "channels": {}
  }
 }
})";
  // Puts the real key in place of the 5-character placeholder. If the placeholder were missing,
  // find would return npos and replace would throw.
  want.replace(want.find("ORG_A"), 5, UserText(kOrgA));
  want.replace(want.find("ORG_B"), 5, UserText(kOrgB));
  EXPECT_EQ(o.Json(), want);
}

TEST(Overview, ListsFinishedChannelsWithResults) {
  SearchProgress p;
  p.orgs = {
      // Finished with 0: not listed; finished with 5: listed; counted but not done: not yet.
      {kOrgA, true, {{kChan1, true, 0}, {kChan2, true, 5}}},
      {kOrgB, false, {{kChan3, false, 7}}},
  };
  const Overview o = MakeOverview(p);
  ASSERT_TRUE(o.Orgs.has_value());
  ASSERT_EQ(o.Orgs->size(), 2u);
  const OrgOverview& a = o.Orgs->at(UserText(kOrgA));
  EXPECT_TRUE(a.Finished);
  EXPECT_EQ(a.Results, 5u);
  EXPECT_EQ(a.Channels, (std::map<std::string, SumT>{{UserText(kChan2), 5}}));
  const OrgOverview& b = o.Orgs->at(UserText(kOrgB));
  EXPECT_FALSE(b.Finished);
  EXPECT_EQ(b.Results, 0u);
  EXPECT_TRUE(b.Channels.empty());
  // 5 from the first organisation and 0 from the second, whose running channel's 7 is not counted
  // yet.
  EXPECT_EQ(o.Results, 5u);
  // Keys are the base32 user form without "=" padding.
  for (const auto& [key, org] : *o.Orgs) EXPECT_EQ(key.find('='), std::string::npos);
  // 32 bytes are 256 bits; at 5 bits a character that takes 51.2, rounded up to 52 characters.
  EXPECT_EQ(UserText(kOrgA).size(), 52u);
}

TEST(Overview, ErrorShownOnlyOnceDone) {
  SearchProgress p;
  p.error = "Search cancelled";
  p.orgs = {{kOrgA, false, {}}};
  // The same progress is converted twice with only the done flag changed in between, so the flag
  // alone decides whether the error is shown.
  Overview running = MakeOverview(p);
  EXPECT_EQ(running.Error, "");
  EXPECT_FALSE(running.Finished);
  p.done = true;
  Overview ended = MakeOverview(p);
  EXPECT_EQ(ended.Error, "Search cancelled");
  EXPECT_TRUE(ended.Finished);
}

TEST(Overview, WithoutSearchHasNullOrgs) {
  const Overview o = OverviewWithoutSearch("ID is not in use");
  EXPECT_EQ(o.Json(),
            "{\n \"error\": \"ID is not in use\",\n \"results\": 0,\n"
            " \"finished\": false,\n \"orgs\": null\n}");
  // A search over nothing lists no organisation: {} rather than null.
  const Overview empty = MakeOverview(SearchProgress{true, "", {}});
  EXPECT_NE(empty.Json().find("\"orgs\": {}"), std::string::npos);
}

TEST(Overview, TextForms) {
  SearchProgress p;
  p.done = true;
  p.error = "bad \"x\"";
  p.orgs = {{kOrgA, true, {{kChan1, true, 3}}}};
  const Overview o = MakeOverview(p);
  EXPECT_EQ(o.String(), "<Overview finished: true results: 3 error: \"bad \\\"x\\\"\">");
  // Info prints the key it is handed, here a made-up "K"; the overview's own Info below passes the
  // map's key instead.
  EXPECT_EQ(o.Orgs->at(UserText(kOrgA)).Info("K"),
            " <Org K finished: true results: 3>\n  <Channel " + UserText(kChan1) + " results: 3>");
  EXPECT_EQ(o.Info(), o.String() + "\n <Org " + UserText(kOrgA) +
                          " finished: true results: 3>\n  <Channel " + UserText(kChan1) + " results: 3>");

  MessageResults failed{"Org not found", {}};
  EXPECT_EQ(failed.String(), "ERROR: Org not found");
  auto m1 = std::make_shared<client_backend::MessageRow>();
  m1->Author = Bytes(32, '\x11');
  m1->Text = "hello";
  // Larger than 32 bits can hold, so a time cut short while printing would show up in the expected
  // text.
  m1->Creation_time = 1700000000123;
  auto m2 = std::make_shared<client_backend::MessageRow>();
  m2->Author = Bytes(1, '\x01');  // a user form shorter than 10 characters
  m2->Text = "hi";
  m2->Creation_time = 5;
  MessageResults page{"", {m1, m2}};
  EXPECT_EQ(page.String(),
            UserText(m1->Author).substr(0, 10) + ": hello (1700000000123)\n" + UserText(m2->Author) + ": hi (5)");
  // Confirms that the one-byte author really is the short case: 8 bits need 2 base32 characters.
  EXPECT_EQ(UserText(m2->Author).size(), 2u);
}

}  // namespace
}  // namespace quor::search
