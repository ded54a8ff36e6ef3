// The search side tables: the rebuild of a channel whose tables are not current, its
// failures, and two tasks reaching one channel at once.

#include "quorapp/search/side_tables.h"

#include "quorapp/search/search_error.h"
#include "quorapp/search/sql_result_manager.h"
#include "quorlib/quorerr/no_rows.h"
#include "testing/log_capture.h"
#include "testing/search/channel_fixture.h"
#include "testing/search/fixture_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <utility>

namespace quor::search {
namespace {

using namespace testing;

class SideTablesTest : public ChannelFixture {
 protected:
  // The (message number, file name) rows of search_attachment, and the message numbers of
  // search_mentioned.
  std::multiset<std::pair<int, std::string>> Attachments() {
    std::multiset<std::pair<int, std::string>> out;
    auto tx = backend_->StartReadTransactionForChannel(schema_);
    EXPECT_TRUE(tx);
    auto rows =
        (*tx)->Query("select id, filename from " + schema_ + ".search_attachment order by rowid");
    EXPECT_TRUE(rows);
    while (rows && rows->Next().value_or(false)) {
      Bytes id;
      std::string name;
      EXPECT_TRUE(rows->Scan({dbutil::Dest::Blob(&id), dbutil::Dest::Text(&name)}));
      out.emplace(static_cast<unsigned char>(id[0]), name);
    }
    if (rows) rows->Close();
    EXPECT_TRUE((*tx)->Close());
    return out;
  }
  std::set<int> Mentioned() {
    std::set<int> out;
    auto tx = backend_->StartReadTransactionForChannel(schema_);
    EXPECT_TRUE(tx);
    auto rows = (*tx)->Query("select id from " + schema_ + ".search_mentioned order by id");
    while (rows && rows->Next().value_or(false)) {
      out.insert(static_cast<unsigned char>(rows->ColumnBytes(0)[0]));
    }
    if (rows) rows->Close();
    EXPECT_TRUE((*tx)->Close());
    return out;
  }

  // Every file name of the fixture channel but "__preview__" and the deleted message's.
  const std::multiset<std::pair<int, std::string>> kAllAttachments = {
      {2, "holiday.gif"},      {3, "photo.JPG"},
      {4, "Sale 50%_OFF.pdf"}, {4, "photo.jpg.txt"},
      {5, "Sale 50xxoff.pdf"}, {6, "car red.png"},
      {6, "red car.doc"},      {10, "'); drop table message; --.txt"},
      {11, "a\\b.txt"},        {13, "notes.txt"},
      {16, "mention.zip"}};
  const std::set<int> kAllMentioned = {8, 16};
};

// A channel whose side tables predate its messages is rebuilt by its first search, once.
// The rebuild asks for its write with no read open (the store's deadlock finder would end
// the process otherwise).
TEST_F(SideTablesTest, FirstSearchRebuildsOnce) {
  WriteChannel(FixtureChannelMessages(), SideTables::kStale);
  ASSERT_EQ(Applied(), 0);
  ASSERT_EQ(Count("search_attachment"), 0);

  quor::testing::LogCapture log(quor::testing::CaptureSink::Form::kBody);
  SqlResultManager attachments(Config(UrlConfig{}), channel_, false);
  auto spans = attachments.SortedTimeSpans();
  ASSERT_TRUE(spans) << spans.error().Text();
  EXPECT_EQ(spans->back().sum, 11u);
  EXPECT_EQ(Attachments(), kAllAttachments);
  EXPECT_EQ(Mentioned(), kAllMentioned);
  EXPECT_EQ(Applied(), 2);
  EXPECT_EQ(log.sink().Count("Updating search-tables done"), 1);

  // Later statements only read applied.
  ASSERT_TRUE(attachments.ResultsForTimespan(0, 4));
  ASSERT_TRUE(updateDb(*backend_, *channel_));
  EXPECT_EQ(log.sink().Count("Updating search-tables done"), 1);
  EXPECT_EQ(log.sink().Count("Current version of search-tables already installed"), 2);
}

TEST_F(SideTablesTest, MissingBuiltRowFailsTheStatement) {
  WriteChannel(FixtureChannelMessages());
  ChannelExec("delete from " + schema_ + ".search_tables_built");
  auto r = updateDb(*backend_, *channel_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Failed to read search_tables_built");
  EXPECT_TRUE(r.error().Is(quorerr::ErrNoRows));
  EXPECT_TRUE(IsSearchError(r.error()));
  SqlResultManager messages(Config(UrlConfig{}), channel_, true);
  auto spans = messages.SortedTimeSpans();
  ASSERT_FALSE(spans);
  EXPECT_EQ(spans.error().Text(), "Failed to read search_tables_built");
  auto rows = messages.ResultsForTimespan(0, 4);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Text(), "Failed to read search_tables_built");
}

// A rebuild that fails half way has committed what it did (there is no rollback) but
// leaves applied as it was: the next statement rebuilds from the start.
TEST_F(SideTablesTest, FailureHalfWayRebuildsAgainNextTime) {
  WriteChannel(FixtureChannelMessages());
  ChannelExec("update " + schema_ + ".search_tables_built set applied = 1");
  ChannelExec("drop table " + schema_ + ".search_mentioned");

  auto r = updateDb(*backend_, *channel_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Failed to delete from search_mentioned table");
  EXPECT_TRUE(IsSearchError(r.error()));
  EXPECT_EQ(Count("search_attachment"), 0);  // emptied, and committed
  EXPECT_EQ(Applied(), 1);

  ChannelExec("create table " + schema_ + ".search_mentioned (id blob not null primary key)");
  ASSERT_TRUE(updateDb(*backend_, *channel_));
  EXPECT_EQ(Attachments(), kAllAttachments);
  EXPECT_EQ(Mentioned(), kAllMentioned);
  EXPECT_EQ(Applied(), 2);
}

// Two tasks that both read applied 0 rebuild once: the second finds applied 2 inside its
// write. The test holds the store's write until both have read.
TEST_F(SideTablesTest, TwoTasksAtOnceRebuildOnce) {
  WriteChannel(FixtureChannelMessages(), SideTables::kStale);
  quor::testing::LogCapture log(quor::testing::CaptureSink::Form::kBody);
  auto held = backend_->StartWriteTransaction();
  ASSERT_TRUE(held);

  Result<void> results[2] = {Ok(), Ok()};
  std::thread tasks[2];
  for (int i = 0; i < 2; ++i) {
    tasks[i] = std::thread([&, i] { results[i] = updateDb(*backend_, *channel_); });
  }
  // Both have read applied 0 once both said so; their writes wait for ours.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log.sink().Count("Updating search-tables") < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(log.sink().Count("Updating search-tables"), 2);
  ASSERT_TRUE((*held)->Close());
  for (auto& t : tasks) t.join();
  for (auto& r : results) EXPECT_TRUE(r) << r.error().Text();

  EXPECT_EQ(log.sink().Count("Updating search-tables done"), 1);
  EXPECT_EQ(log.sink().Count("Current version of search-tables already installed"), 1);
  EXPECT_EQ(Attachments(), kAllAttachments);
  EXPECT_EQ(Applied(), 2);
}

}  // namespace
}  // namespace quor::search
