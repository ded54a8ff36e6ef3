// The SQL result manager on the fixture channel: for every search of the table, the day
// counts and rows of both result kinds, their agreement, and the same results from the
// statements as first written (the full-text row joined by message id, search_attachment
// joined after message, no channel condition) run beside ours.

#include "quorapp/search/sql_result_manager.h"

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/search/address.h"
#include "quorapp/search/search_error.h"
#include "quorapp/search/search_sql.h"
#include "testing/log_capture.h"
#include "testing/search/channel_fixture.h"
#include "testing/search/fixture_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace quor::search {
namespace {

using namespace testing;
using client_backend::MessageRow;

// The message number of a fixture id.
int NumberOf(const Bytes& id) { return static_cast<unsigned char>(id[0]); }

std::vector<int> Numbers(const SortedMessages& rows) {
  std::vector<int> out;
  for (const auto& r : rows) out.push_back(NumberOf(r->Id));
  return out;
}

// The cumulative day histogram of the given results of the fixture channel.
SortedTimeSpans DaysOf(const std::vector<int>& numbers) {
  std::map<uint64_t, int> time;
  for (const auto& m : FixtureChannelMessages()) time[m.n] = static_cast<int>(m.time / kDay + 1);
  std::map<TimeT, SumT> perDay;
  for (int n : numbers) ++perDay[static_cast<TimeT>(time[n])];
  SortedTimeSpans out;
  for (auto [day, count] : perDay) out.push_back({day, count});
  out.SumUp();
  return out;
}

std::string CaseName(const ::testing::TestParamInfo<SearchCase>& info) {
  std::string name;
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// The statements as first written, from the same pieces, with the mends (creation order,
// no deleted attachment, capped dates): what ours must agree with.
Statement WrittenDayCount(const FullConfig& config, const client_backend::ChannelRow& channel,
                          const std::string& schema, bool messageResults) {
  Statement s;
  s.args.Add(client_backend::OwnedArg(kDayMillis));
  s.args.Add(client_backend::OwnedArg(kRegularCategory));
  auto kind = messageAttachmentSql(messageResults, config.urlConfig, s.args, schema);
  std::string filters = searchSqlArgsGeneric(s.args, config, channel);
  std::string mentions = searchSqlMentions(schema, config.urlConfig);
  s.sql = "SELECT m.creation_time / ?1 + 1 AS timestamp, count(*)\nFROM " + schema +
          ".message m\n" + mentions + "\nJOIN " + schema + ".fts_message f ON f.id = m.id " +
          kind.messageCondition + "\n" + kind.attachmentJoin + "\nWHERE m.category = ?2\n" +
          filters + "\nGROUP BY timestamp\nORDER BY timestamp;";
  return s;
}

Statement WrittenRows(const FullConfig& config, const client_backend::ChannelRow& channel,
                      const std::string& schema, bool messageResults, TimeT from, TimeT to) {
  Statement s;
  s.args.Add(client_backend::OwnedArg(kRegularCategory));
  s.args.Add(client_backend::OwnedArg(static_cast<int64_t>(from)));
  s.args.Add(client_backend::OwnedArg(static_cast<int64_t>(to)));
  s.args.Add(client_backend::OwnedArg(kDayMillis));
  auto kind = messageAttachmentSql(messageResults, config.urlConfig, s.args, schema);
  std::string filters = searchSqlArgsGeneric(s.args, config, channel);
  std::string mentions = searchSqlMentions(schema, config.urlConfig);
  s.sql = "SELECT " + rowColumnList() + "\nFROM " + schema + ".message m\n" + mentions + "\nJOIN " +
          schema + ".fts_message f ON f.id = m.id " + kind.messageCondition + "\n" +
          kind.attachmentJoin +
          "\nWHERE m.category = ?1\nAND m.creation_time >= ?2 * ?4\nAND m.creation_time < ?3 * "
          "?4\n" +
          filters + "\nORDER BY m.creation_time, m.parent, m.rowid";
  return s;
}

class SearchTable : public ChannelFixture, public ::testing::WithParamInterface<SearchCase> {
 protected:
  void SetUp() override {
    ChannelFixture::SetUp();
    WriteChannel(FixtureChannelMessages());
    if (GetParam().marker != 0) SetReadMarker(GetParam().marker);
  }

  // Runs a statement on a read of the channel: the (day, count) rows, or the message ids.
  std::vector<std::pair<int64_t, int64_t>> RunCounts(const Statement& s) {
    std::vector<std::pair<int64_t, int64_t>> out;
    auto tx = backend_->StartReadTransactionForChannel(schema_);
    EXPECT_TRUE(tx);
    auto args = s.args.Views();
    auto rows = (*tx)->Query(s.sql, args);
    EXPECT_TRUE(rows) << rows.error().Text() << "\n" << s.sql;
    while (rows && rows->Next().value_or(false)) {
      int64_t day = 0, count = 0;
      EXPECT_TRUE(rows->Scan({&day, &count}));
      out.emplace_back(day, count);
    }
    if (rows) rows->Close();
    EXPECT_TRUE((*tx)->Close());
    return out;
  }
  std::vector<Bytes> RunRows(const Statement& s) {
    std::vector<Bytes> out;
    auto tx = backend_->StartReadTransactionForChannel(schema_);
    EXPECT_TRUE(tx);
    auto args = s.args.Views();
    auto rows = (*tx)->Query(s.sql, args);
    EXPECT_TRUE(rows) << rows.error().Text() << "\n" << s.sql;
    while (rows && rows->Next().value_or(false)) out.push_back(rows->ColumnBytes(0));
    if (rows) rows->Close();
    EXPECT_TRUE((*tx)->Close());
    return out;
  }
};

TEST_P(SearchTable, CountsAndRows) {
  const SearchCase& c = GetParam();
  quor::testing::LogCapture log;
  auto config = Config(c.url, c.users);
  for (bool messages : {false, true}) {
    SCOPED_TRACE(messages ? "message kind" : "attachment kind");
    const std::vector<int>& want = messages ? c.messages : c.attachments;
    SqlResultManager manager(config, channel_, messages);

    auto spans = manager.SortedTimeSpans();
    ASSERT_TRUE(spans) << spans.error().Text();
    EXPECT_EQ(*spans, DaysOf(want));

    // All days, then each day alone: the counts say how many rows each day gives.
    auto all = manager.ResultsForTimespan(0, 4);
    ASSERT_TRUE(all) << all.error().Text();
    EXPECT_EQ(Numbers(*all), want);
    SumT before = 0;
    for (const auto& span : *spans) {
      auto day = manager.ResultsForTimespan(span.time - 1, span.time);
      ASSERT_TRUE(day) << day.error().Text();
      EXPECT_EQ(day->size(), span.sum - before) << "day " << span.time;
      before = span.sum;
    }
    if (!spans->empty()) {
      auto upToLast = manager.ResultsForTimespan(0, spans->back().time);
      ASSERT_TRUE(upToLast);
      EXPECT_EQ(upToLast->size(), spans->back().sum);
    }
  }
  if (!c.log.empty()) EXPECT_TRUE(log.sink().Contains(c.log)) << c.log;
}

TEST_P(SearchTable, AgreesWithTheWrittenStatements) {
  auto config = Config(GetParam().url, GetParam().users);
  for (bool messages : {false, true}) {
    SCOPED_TRACE(messages ? "message kind" : "attachment kind");
    EXPECT_EQ(RunCounts(dayCountStatement(*config, *channel_, schema_, messages)),
              RunCounts(WrittenDayCount(*config, *channel_, schema_, messages)));
    for (TimeT day = 0; day <= 3; ++day) {
      EXPECT_EQ(RunRows(rowStatement(*config, *channel_, schema_, messages, day, day + 1)),
                RunRows(WrittenRows(*config, *channel_, schema_, messages, day, day + 1)));
    }
    EXPECT_EQ(RunRows(rowStatement(*config, *channel_, schema_, messages, 0, 3)),
              RunRows(WrittenRows(*config, *channel_, schema_, messages, 0, 3)));
  }
}

INSTANTIATE_TEST_SUITE_P(FixtureChannel, SearchTable, ::testing::ValuesIn(FixtureSearchCases()),
                         CaseName);

class SqlResultManagerTest : public ChannelFixture {};

TEST_F(SqlResultManagerTest, DayEdgesAndRowFields) {
  WriteChannel(FixtureChannelMessages());
  auto config = Config(UrlConfig{});
  // Messages at 0 and 86399999 ms are on day 1, the one at 86400000 ms on day 2.
  SqlResultManager messages(config, channel_, true);
  auto spans = messages.SortedTimeSpans();
  ASSERT_TRUE(spans);
  EXPECT_EQ(*spans, (SortedTimeSpans{{{1, 3}, {2, 9}, {3, 15}}}));
  auto dayOne = messages.ResultsForTimespan(0, 1);
  ASSERT_TRUE(dayOne);
  ASSERT_EQ(Numbers(*dayOne), (std::vector<int>{1, 2, 3}));
  // The text comes from the full-text table; a result carries no deletion.
  const MessageRow& first = *(*dayOne)[0];
  EXPECT_EQ(first.Text, "hello world");
  EXPECT_EQ(first.Creation_time, 0u);
  EXPECT_EQ(first.Author, AccountId(1));
  EXPECT_EQ(first.Channel, kChannel);
  EXPECT_FALSE(first.Data.empty());
  EXPECT_TRUE(first.Deletion_account.empty());
  EXPECT_EQ(first.Deletion_time, 0u);
  // Nothing before day 1, nothing after day 3.
  EXPECT_TRUE(messages.ResultsForTimespan(0, 0)->empty());
  EXPECT_TRUE(messages.ResultsForTimespan(3, 100)->empty());
}

// The statement texts of the table's searches leave the database as it was.
TEST_F(SqlResultManagerTest, QueryTextsChangeNothing) {
  WriteChannel(FixtureChannelMessages());
  const int64_t before = Count("message");
  for (const auto& c : FixtureSearchCases()) {
    for (bool kind : {false, true}) {
      SqlResultManager m(Config(c.url, c.users), channel_, kind);
      ASSERT_TRUE(m.SortedTimeSpans());
      ASSERT_TRUE(m.ResultsForTimespan(0, 4));
    }
  }
  EXPECT_EQ(Count("message"), before);
  EXPECT_EQ(Count("fts_message"), before);
}

// A search text whose decoded form holds a NUL is refused as an unreadable address, for
// both result kinds; stripping the NUL would leave no term or another one ("red\0car" as
// "redcar"), and a text without terms finds everything.
TEST_F(SqlResultManagerTest, ATextHoldingANulIsRefused) {
  WriteChannel(FixtureChannelMessages());
  // The results of a search address on the fixture channel, or the address's error.
  auto run = [&](const std::string& address, bool messages) -> Result<std::vector<int>> {
    QUOR_TRY_ASSIGN(UrlConfig url, parseSearchUrl(address));
    SqlResultManager manager(Config(std::move(url)), channel_, messages);
    QUOR_TRY_ASSIGN(SortedMessages rows, manager.ResultsForTimespan(0, 4));
    return Numbers(rows);
  };
  for (const char* kind : {"message", "attachment"}) {
    SCOPED_TRACE(kind);
    const bool messages = std::string(kind) == "message";
    const std::string base = std::string("kestivon://search?resulttype=") + kind + "&text=";
    // The same searches without the NUL find a part of the channel.
    auto red = run(base + "red", messages);
    ASSERT_TRUE(red) << red.error().Text();
    EXPECT_EQ(*red, messages ? (std::vector<int>{3, 4, 6, 16}) : (std::vector<int>{6, 6}));
    for (const char* text : {"%00", "%00%00", "+%00+", "red%00", "red%00car", "%00red", "%22%00%22",
                             "car%00&text=red"}) {
      SCOPED_TRACE(text);
      auto found = run(base + text, messages);
      ASSERT_FALSE(found) << "found " << found->size() << " results";
      EXPECT_EQ(found.error().Text(), "URL not parsable");
      EXPECT_TRUE(IsSearchError(found.error()));
    }
  }
}

// A wrapper of the store's rows that reports an error where the rows end, as SQLite does
// when a page read fails after the last row it could give.
struct FailAtEnd {
  dbutil::Rows& rows;
  Error error;
  Result<bool> Next() {
    auto more = rows.Next();
    if (more && !*more) return Fail(error);
    return more;
  }
  Result<void> Scan(dbutil::Dests d) const { return rows.Scan(d); }
};

TEST_F(SqlResultManagerTest, DayCountFailsOnAnErrorAtTheEndOfItsRows) {
  WriteChannel(FixtureChannelMessages());
  auto config = Config(UrlConfig{});
  Statement s = dayCountStatement(*config, *channel_, schema_, true);
  auto tx = backend_->StartReadTransactionForChannel(schema_);
  ASSERT_TRUE(tx);
  auto args = s.args.Views();
  auto rows = (*tx)->Query(s.sql, args);
  ASSERT_TRUE(rows);
  const Error ioError = Error::New("disk I/O error");
  FailAtEnd failing{*rows, ioError};
  auto spans = readDayCounts(failing);
  rows->Close();
  ASSERT_TRUE((*tx)->Close());
  ASSERT_FALSE(spans);
  EXPECT_EQ(spans.error().Text(), "disk I/O error");
  EXPECT_TRUE(spans.error().Is(ioError));
  EXPECT_TRUE(IsSearchError(spans.error()));
}

// A message stored after newer ones, and two of one time with different parents, come back
// in creation order, also on pages of single days.
TEST_F(SqlResultManagerTest, CreationOrderNotStorageOrder) {
  WriteChannel({
      {.n = 1, .time = kDay + 300, .text = "note three"},
      {.n = 2, .time = kDay + 500, .parent = 'z', .text = "note five z"},
      {.n = 3, .time = kDay + 500, .parent = 'b', .text = "note five b"},
      {.n = 4, .time = kDay + 100, .text = "note one"},  // stored last, oldest
      {.n = 5, .time = 5, .text = "note day one"},
  });
  for (bool kind : {true}) {
    SqlResultManager m(Config(Text("note")), channel_, kind);
    EXPECT_EQ(Numbers(*m.ResultsForTimespan(0, 2)), (std::vector<int>{5, 4, 1, 3, 2}));
    EXPECT_EQ(Numbers(*m.ResultsForTimespan(1, 2)), (std::vector<int>{4, 1, 3, 2}));
  }
}

}  // namespace
}  // namespace quor::search
