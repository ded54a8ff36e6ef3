// The plans SQLite makes of the channel statements: an index or the full-text match leads,
// never a walk over every message.

#include "quorapp/search/search_sql.h"
#include "testing/search/channel_fixture.h"
#include "testing/search/fixture_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor::search {
namespace {

using namespace testing;

// Writes the fixture channel's messages before each test and offers Plan(), which asks SQLite how
// it would run a statement without collecting the statement's own rows.
class QueryPlanTest : public ChannelFixture {
 protected:
  void SetUp() override {
    ChannelFixture::SetUp();
    WriteChannel(FixtureChannelMessages());
  }
  // The detail lines of EXPLAIN QUERY PLAN, in order.
  std::vector<std::string> Plan(const Statement& s) {
    std::vector<std::string> out;
    auto tx = backend_->StartReadTransactionForChannel(schema_);
    EXPECT_TRUE(tx);
    auto args = s.args.Views();
    // The prefix leaves the statement's parameters in place, so its own arguments are bound
    // unchanged.
    auto rows = (*tx)->Query("EXPLAIN QUERY PLAN " + s.sql, args);
    EXPECT_TRUE(rows) << rows.error().Text();
    // The loop also ends when the query or a step fails; value_or turns a failed step into the end
    // of the rows.
    while (rows && rows->Next().value_or(false)) {
      std::string detail;
      // SQLite returns four columns here; the first three are numbers needed only to fill the
      // scan, and the fourth is the readable detail.
      int64_t a = 0, b = 0, c = 0;
      EXPECT_TRUE(rows->Scan({&a, &b, &c, dbutil::Dest::Text(&detail)}));
      out.push_back(detail);
    }
    // The rows are closed before the transaction they were read in.
    if (rows) rows->Close();
    EXPECT_TRUE((*tx)->Close());
    return out;
  }
};

// One search to plan: its name appears in failure messages, and `users` restricts the authors when
// not empty.
struct Variant {
  std::string name;
  UrlConfig url;
  std::vector<std::string> users;
};

std::vector<Variant> Variants() {
  std::vector<Variant> v;
  v.push_back({"blank", UrlConfig{}, {}});
  v.push_back({"term", Text("red car"), {}});
  UrlConfig dates;
  dates.dateFrom = 1;
  dates.dateTo = 200000;
  v.push_back({"blank, dates", dates, {}});
  // The list already holds a copy of `dates`, so adding the text now affects only the next
  // variant. The mentions pair below is built the same way.
  dates.text = "red";
  v.push_back({"term, dates", dates, {}});
  UrlConfig mentions;
  mentions.mentionsOnly = true;
  v.push_back({"blank, mentions", mentions, {}});
  mentions.text = "red";
  v.push_back({"term, mentions", mentions, {}});
  UrlConfig images;
  images.fileTypes = std::set<FileType>{kImage};
  v.push_back({"file types", images, {}});
  v.push_back({"blank, authors", UrlConfig{}, {UserOf(1), UserOf(2)}});
  v.push_back({"term, authors", Text("red"), {UserOf(1)}});
  return v;
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.starts_with(prefix); }

// Every variant, both kinds, both statements (the row statement over one day).
TEST_F(QueryPlanTest, AnIndexOrTheMatchLeads) {
  // Nine variants, two kinds and two statements make 36 plans.
  for (const auto& v : Variants()) {
    for (bool messages : {false, true}) {
      auto config = Config(v.url, v.users);
      const bool term = !v.url.text.empty();
      const bool dates = v.url.dateFrom != 0 || v.url.dateTo != 0;
      for (bool rows : {false, true}) {
        const Statement s = rows ? rowStatement(*config, *channel_, schema_, messages, 1, 2)
                                 : dayCountStatement(*config, *channel_, schema_, messages);
        const std::vector<std::string> plan = Plan(s);
        std::string shown;
        // Gathers the whole plan for the trace, so a failing check shows all its lines and not
        // just the offending one.
        for (const auto& l : plan) shown += "\n  " + l;
        SCOPED_TRACE(v.name + (messages ? ", messages" : ", attachments") +
                     (rows ? ", rows" : ", day counts") + shown);
        // Guards plan.front() below, and keeps the loop over the lines from passing on an empty
        // plan.
        ASSERT_FALSE(plan.empty());

        for (const auto& line : plan) {
          // message only by rowid or an index, never walked.
          if (line.find(" m ") != std::string::npos || line.ends_with(" m")) {
            EXPECT_TRUE(StartsWith(line, "SEARCH m USING INTEGER PRIMARY KEY (rowid=?)") ||
                        StartsWith(line, "SEARCH m USING INDEX "))
                << line;
          }
          // The full-text table only matched or reached by rowid, never walked.
          if (StartsWith(line, "SCAN f ")) {
            // What follows the colon is the constraint handed to the full-text table: nothing
            // means a walk over all of it, "=" a lookup by rowid and "M" a match. The bare form is
            // therefore compared exactly.
            EXPECT_NE(line, "SCAN f VIRTUAL TABLE INDEX 0:") << line;
          }
        }
        const std::string& first = plan.front();
        // The attachment statement may begin with a scan of a, with or without an index. If the
        // full-text table is scanned as well, it must be by rowid, even when the search has a
        // term.
        if (!messages) {
          EXPECT_TRUE(StartsWith(first, "SCAN a")) << first;
          for (const auto& line : plan) {
            if (StartsWith(line, "SCAN f ")) EXPECT_EQ(line, "SCAN f VIRTUAL TABLE INDEX 0:=");
          }
        } else if (term) {
          // Only the start is compared, as more text may follow the M. The match leads even when
          // dates, mentions or authors narrow the search further.
          EXPECT_TRUE(StartsWith(first, "SCAN f VIRTUAL TABLE INDEX 0:M")) << first;
        } else if (dates || rows) {
          // The row statement carries a time span of its own, so it must use the range on
          // creation_time even without dates in the address. The "blank" variant thus expects this
          // plan for rows and the one below for day counts.
          EXPECT_EQ(first,
                    "SEARCH m USING INDEX message_channel_creation_time (channel=? AND "
                    "creation_time>? AND creation_time<?)");
        } else {
          // With neither term nor time range, the channel is all the index can narrow by;
          // mentions, authors and file types do not change the leading step.
          EXPECT_EQ(first, "SEARCH m USING INDEX message_channel_creation_time (channel=?)");
        }
      }
    }
  }
}

}  // namespace
}  // namespace quor::search
