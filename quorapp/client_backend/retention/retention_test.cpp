// Retention passes over a real account database and channel database.

#include "quorapp/client_backend/retention/retention.h"

#include "quorapp/dbutil/dbutil.h"
#include "testing/store/store_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor::client_backend {
namespace {

constexpr const char* kStorageName = "0123456789abcdef0123456789abcdef";
constexpr int64_t kDay = kRetentionDayMs;
// The retention day D of every case: a UTC midnight.
constexpr int64_t D = 20000 * kDay;
const Bytes kChannel(32, '\x5a');

// One message as stored: its id (also the word of its indexed text), category and server
// creation time.
struct Msg {
  std::string id;
  uint16_t category = 1;
  int64_t created = 0;
};

class RetentionTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    schema_ = dbutil::ChannelSchemaName(kStorageName, kChannel);
    auto m = RetentionManager::loadChannelRetention(*manager_, kStorageName);
    ASSERT_TRUE(m) << m.error().Text();
    retention_ = std::move(*m);
    retention_->SetCurrentDate(D);
  }
  void TearDown() override {
    retention_.reset();
    StoreFixture::TearDown();
  }

  // Stores the messages in the given order through the message view (message and
  // full-text rows together), each with content and a deletion token.
  void Store(const std::vector<Msg>& msgs) {
    auto w = manager_->StartWriteTransactionForChannel(schema_);
    ASSERT_TRUE(w) << w.error().Text();
    for (const auto& m : msgs) {
      auto r = (*w)->Exec(
          "insert into " + schema_ +
              ".vmessage (id, channel, category, client_creation_time, "
              "creation_time, deletion_token, data, text) values (?, ?, ?, ?, ?, ?, ?, ?)",
          {dbutil::Blob(m.id), dbutil::Blob(kChannel), m.category, m.created, m.created,
           dbutil::Blob("token-" + m.id), dbutil::Blob("data-" + m.id),
           dbutil::Text("word" + m.id)});
      ASSERT_TRUE(r) << r.error().Text();
    }
    ASSERT_TRUE((*w)->Close());
  }

  void SetPolicy(uint16_t category, RetentionPolicy p) {
    auto w = manager_->StartWriteTransaction();
    ASSERT_TRUE(w);
    auto set = retention_->SetRetentionPolicy(**w, kChannel, category, p);
    ASSERT_TRUE((*w)->Close());
    ASSERT_TRUE(set) << set.error().Text();
  }

  // Runs `f` in a read of the channel.
  template <class F>
  void InChannel(F f) {
    auto r = manager_->StartReadTransactionForChannel(schema_);
    ASSERT_TRUE(r) << r.error().Text();
    f(**r);
    ASSERT_TRUE((*r)->Close());
  }

  // The ids of the message table in row order; emptied rows get a "*" after the id.
  std::vector<std::string> Messages() {
    std::vector<std::string> ids;
    InChannel([&](dbutil::Queryer& q) {
      auto rows = q.Query("select id, deletion_token is null and data is null from " + schema_ +
                          ".message order by rowid");
      ASSERT_TRUE(rows);
      while (rows->Next().value_or(false)) {
        Bytes id;
        bool emptied = false;
        ASSERT_TRUE(rows->Scan({dbutil::Dest::Blob(&id), &emptied}));
        ids.push_back(emptied ? id + "*" : id);
      }
    });
    return ids;
  }

  // The ids the message view presents, in row order (each needs its full-text row).
  std::vector<std::string> ViewIds() {
    std::vector<std::string> ids;
    InChannel([&](dbutil::Queryer& q) {
      auto rows = q.Query("select id from " + schema_ + ".vmessage order by rowid");
      ASSERT_TRUE(rows);
      while (rows->Next().value_or(false)) {
        Bytes id;
        ASSERT_TRUE(rows->Scan({dbutil::Dest::Blob(&id)}));
        ids.push_back(id);
      }
    });
    return ids;
  }

  // How many full-text rows a search for the text of message `id` finds.
  int64_t Found(const std::string& id) {
    int64_t n = -1;
    InChannel([&](dbutil::Queryer& q) {
      auto r =
          q.QueryRow("select count(*) from " + schema_ + ".fts_message where fts_message match ?",
                     {dbutil::Text("word" + id)})
              .Scan({&n});
      ASSERT_TRUE(r) << r.error().Text();
    });
    return n;
  }

  // The row of (channel, category) in channel_retention as "days/messages/day", or "none".
  std::string TableRow(uint16_t category) {
    auto r = manager_->StartReadTransaction();
    EXPECT_TRUE(r);
    if (!r) return "";
    int64_t days = 0, count = 0, last = 0;
    auto scanned =
        (*r)->QueryRow(
                "select max_days, max_messages, last_deletion_date from channel_retention "
                "where channel = ? and category = ?",
                {dbutil::Blob(kChannel), category})
            .Scan({&days, &count, &last});
    EXPECT_TRUE((*r)->Close());
    if (!scanned) return "none";
    return std::to_string(days) + "/" + std::to_string(count) + "/" + std::to_string(last);
  }

  std::string schema_;
  std::unique_ptr<RetentionManager> retention_;
};

// ---- the cut of one pass, case by case ----

struct CutCase {
  const char* name;
  RetentionPolicy policy;
  std::vector<Msg> stored;             // in insertion (row) order
  std::vector<std::string> remaining;  // message rows after the pass; "*": kept but emptied
};

class RetentionCutTest : public RetentionTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(RetentionCutTest, DeletesExactlyTheOldRows) {
  const CutCase& c = GetParam();
  Store(c.stored);
  if (!(c.policy == unlimitedRetentionPolicy)) SetPolicy(1, c.policy);

  ASSERT_TRUE(retention_->ApplyRetentionPolicy(kChannel));

  EXPECT_EQ(Messages(), c.remaining);
  // Every remaining row keeps its full-text row (the view shows it); deleted and emptied
  // texts are no longer found, the others are.
  std::vector<std::string> expectedView;
  for (auto id : c.remaining) {
    bool emptied = id.back() == '*';
    if (emptied) id.pop_back();
    expectedView.push_back(id);
    EXPECT_EQ(Found(id), emptied ? 0 : 1) << id;
  }
  EXPECT_EQ(ViewIds(), expectedView);
  for (const auto& m : c.stored) {
    bool kept = std::find(expectedView.begin(), expectedView.end(), m.id) != expectedView.end();
    if (!kept) {
      EXPECT_EQ(Found(m.id), 0) << m.id;
    }
  }
  // The day is recorded with the policy.
  EXPECT_EQ(TableRow(1), std::to_string(c.policy.MaxDays) + "/" +
                             std::to_string(c.policy.MaxMessages) + "/" + std::to_string(D));
  EXPECT_EQ(retention_->getPolicy(kChannel, 1),
            (RetentionEntry{c.policy, static_cast<uint64_t>(D)}));
}

const int32_t kNone = kRetentionNoLimit;

INSTANTIATE_TEST_SUITE_P(
    Cases, RetentionCutTest,
    ::testing::Values(
        CutCase{"NoPolicyDeletesNothing",
                unlimitedRetentionPolicy,
                {{"a", 1, D - 400 * kDay}, {"b", 1, D}},
                {"a", "b"}},
        CutCase{"MaxDaysKeepsTheRowAtTheCutoff",
                {30, kNone},
                {{"a", 1, D - 40 * kDay},
                 {"b", 1, D - 30 * kDay - 1},
                 {"c", 1, D - 30 * kDay},
                 {"d", 1, D - kDay},
                 {"e", 1, D}},
                {"c", "d", "e"}},
        CutCase{"MaxMessagesZeroDeletesAllBeforeTheDay",
                {kNone, 0},
                {{"a", 1, D - 3 * kDay},
                 {"b", 1, D - 2 * kDay},
                 {"c", 1, D - 1},
                 {"d", 1, D},
                 {"e", 1, D + 5}},
                {"d", "e"}},
        CutCase{"MaxMessagesFiveKeepsFiveBeforeTheDayAndAllOfIt",
                {kNone, 5},
                {{"o1", 1, D - 8 * kDay},
                 {"o2", 1, D - 7 * kDay},
                 {"o3", 1, D - 6 * kDay},
                 {"o4", 1, D - 5 * kDay},
                 {"o5", 1, D - 4 * kDay},
                 {"o6", 1, D - 3 * kDay},
                 {"o7", 1, D - 2 * kDay},
                 {"o8", 1, D - kDay},
                 {"n1", 1, D},
                 {"n2", 1, D + 1},
                 {"n3", 1, D + 2}},
                {"o4", "o5", "o6", "o7", "o8", "n1", "n2", "n3"}},
        CutCase{"BothLimitsDaysCutsMore",
                {2, 5},
                {{"o1", 1, D - 9 * kDay},
                 {"o2", 1, D - 8 * kDay},
                 {"o3", 1, D - 7 * kDay},
                 {"o4", 1, D - 6 * kDay},
                 {"o5", 1, D - 5 * kDay},
                 {"o6", 1, D - 4 * kDay},
                 {"o7", 1, D - 3 * kDay},
                 {"n1", 1, D}},
                {"n1"}},
        CutCase{"BothLimitsCountCutsMore",
                {5, 1},
                {{"a", 1, D - 10 * kDay},
                 {"b", 1, D - 9 * kDay},
                 {"c", 1, D - kDay},
                 {"d", 1, D - kDay + 1},
                 {"e", 1, D}},
                {"d", "e"}},
        CutCase{"MaxDaysBeforeTheEpochDeletesNothing",
                {kNone - 1, kNone},
                {{"a", 1, 1}, {"b", 1, D - 1000 * kDay}, {"c", 1, D}},
                {"a", "b", "c"}},
        CutCase{"NewestOldRowIsEmptiedNotDeleted",
                {kNone, 0},
                {{"a", 1, D - 2 * kDay}, {"b", 1, D - kDay}},
                {"b*"}},
        // A channel-name message after it does not make the regular chain's end deletable.
        CutCase{"NewestOfTheCategoryIsEmptiedBelowANewerChannelName",
                {1, kNone},
                {{"a", 1, D - 5 * kDay},
                 {"x", 2, D - 4 * kDay},
                 {"b", 1, D - 3 * kDay},
                 {"y", 2, D - 2 * kDay}},
                {"x", "b*", "y"}},
        CutCase{"OtherCategoriesInBetweenKeepTheirRows",
                {kNone, 1},
                {{"x", 2, D - 5 * kDay},
                 {"a", 1, D - 4 * kDay},
                 {"y", 2, D - 3 * kDay},
                 {"b", 1, D - 2 * kDay},
                 {"c", 1, D - kDay},
                 {"z", 2, D}},
                {"x", "y", "c", "z"}}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// ---- the day and the policies ----

TEST_F(RetentionTest, WithoutAPolicyTheFirstPassRecordsAnUnlimitedRow) {
  Store({{"a", 1, D - 400 * kDay}});
  EXPECT_EQ(TableRow(1), "none");
  ASSERT_TRUE(retention_->ApplyRetentionPolicy(kChannel));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(TableRow(1), "2147483647/2147483647/" + std::to_string(D));
}

TEST_F(RetentionTest, OnePassPerDayAndANewPolicyRearmsIt) {
  Store({{"a", 1, D - 3 * kDay}, {"b", 1, D - 2 * kDay}, {"c", 1, D}});
  SetPolicy(1, {kNone, 2});
  ASSERT_TRUE(retention_->ApplyRetentionPolicy(kChannel));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"a", "b", "c"})) << "two before D, both kept";

  // A stricter policy after today's pass is not applied again today on its own...
  ASSERT_TRUE(retention_->ApplyRetentionPolicy(kChannel));
  {
    auto w = manager_->StartWriteTransaction();
    ASSERT_TRUE(w);
    // ...the table alone does not re-arm; the manager's map decides.
    ASSERT_TRUE((*w)->Exec("update channel_retention set max_messages = 0"));
    ASSERT_TRUE((*w)->Close());
  }
  ASSERT_TRUE(retention_->ApplyRetentionPolicy(kChannel));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"a", "b", "c"}));

  // ...but a stored policy runs on the same day.
  SetPolicy(1, {kNone, 0});
  EXPECT_EQ(retention_->getPolicy(kChannel, 1).lastDeletionDate, 0u);
  EXPECT_EQ(TableRow(1), "2147483647/0/0");
  ASSERT_TRUE(retention_->ApplyRetentionPolicy(kChannel));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"c"}));
}

TEST_F(RetentionTest, TheEmptiedNewestRowSurvivesTheNextDay) {
  Store({{"a", 1, D - 2 * kDay}, {"b", 1, D - kDay}});
  SetPolicy(1, {kNone, 0});
  ASSERT_TRUE(retention_->ApplyRetentionPolicy(kChannel));
  ASSERT_EQ(Messages(), (std::vector<std::string>{"b*"}));

  retention_->SetCurrentDate(D + kDay);
  ASSERT_TRUE(retention_->ApplyRetentionPolicy(kChannel));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"b*"}));
  EXPECT_EQ(ViewIds(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(Found("b"), 0);
  EXPECT_EQ(TableRow(1), "2147483647/0/" + std::to_string(D + kDay));
}

TEST_F(RetentionTest, ADayThatMovesBackwardsLeavesTheChannelDone) {
  Store({{"a", 1, D - 9 * kDay}, {"b", 1, D}});
  ASSERT_TRUE(retention_->ApplyRetentionPolicy(kChannel));  // records D
  {
    auto w = manager_->StartWriteTransaction();
    ASSERT_TRUE(w);
    // A policy row written behind the manager's back, with the recorded day kept.
    ASSERT_TRUE((*w)->Exec("update channel_retention set max_messages = 0"));
    ASSERT_TRUE((*w)->Close());
  }
  // Reloaded, the manager has the stricter policy and the day D.
  auto reloaded = RetentionManager::loadChannelRetention(*manager_, kStorageName);
  ASSERT_TRUE(reloaded);
  retention_ = std::move(*reloaded);
  EXPECT_EQ(retention_->getPolicy(kChannel, 1),
            (RetentionEntry{{kNone, 0}, static_cast<uint64_t>(D)}));

  retention_->SetCurrentDate(D - kDay);
  ASSERT_TRUE(retention_->ApplyRetentionPolicy(kChannel));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"a", "b"}));
  retention_->SetCurrentDate(D + kDay);
  ASSERT_TRUE(retention_->ApplyRetentionPolicy(kChannel));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"b*"}));
}

TEST_F(RetentionTest, OtherCategoriesAreNeverPruned) {
  Store({{"x", 2, D - 9 * kDay}, {"p", 10001, D - 8 * kDay}, {"a", 1, D - 7 * kDay}, {"b", 1, D}});
  SetPolicy(2, {0, 0});
  SetPolicy(10001, {0, 0});
  ASSERT_TRUE(retention_->ApplyRetentionPolicy(kChannel));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"x", "p", "a", "b"}));
  EXPECT_EQ(ViewIds(), (std::vector<std::string>{"x", "p", "a", "b"}));
  EXPECT_EQ(retention_->getPolicy(kChannel, 2).lastDeletionDate, 0u) << "only category 1 is run";
  EXPECT_EQ(TableRow(2), "0/0/0");
}

TEST_F(RetentionTest, NeedsWorkReportsTheCutAndTheNewestRow) {
  auto empty = retention_->NeedsWork(kChannel, 1, {kNone, 0});
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->newestRowIDtoBeDeleted, -1);
  EXPECT_EQ(empty->newestRowIDinCategory, -1);

  Store({{"a", 1, D - 3 * kDay}, {"b", 1, D - 2 * kDay}, {"x", 2, D - kDay}});
  auto cut = retention_->NeedsWork(kChannel, 1, {kNone, 1});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->newestRowIDtoBeDeleted, 1);
  EXPECT_EQ(cut->newestRowIDinCategory, 2) << "the category's newest, not the channel's";
}

TEST_F(RetentionTest, TheCutoffIsTheDayMinusWholeDays) {
  EXPECT_EQ(retention_->computeCutoffDate(30), D - 30 * kDay);
  EXPECT_EQ(retention_->computeCutoffDate(kNone - 1), D - int64_t{kNone - 1} * kDay);
  EXPECT_LT(retention_->computeCutoffDate(kNone - 1), 0);
  retention_->SetCurrentDate(~uint64_t{0});  // a nonsense day is held at the largest int64
  EXPECT_EQ(retention_->CurrentDate(), static_cast<uint64_t>(INT64_MAX));
  EXPECT_EQ(retention_->computeCutoffDate(1), INT64_MAX - kDay);
}

TEST_F(RetentionTest, LoadingFailsWhenTheTableCannotBeRead) {
  auto w = manager_->StartWriteTransaction();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Exec("drop table channel_retention"));
  ASSERT_TRUE((*w)->Close());
  auto m = RetentionManager::loadChannelRetention(*manager_, kStorageName);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Text().find("no such table"), std::string::npos) << m.error().Text();
}

// A policy event's setting is written with its row, under one savepoint: when the row is
// not stored (refused, or there already), the write goes on as if the policy had not come.
TEST_F(RetentionTest, APolicyTakesEffectOnlyWithItsRow) {
  struct Case {
    const char* name;
    Result<bool> rowStored;
    bool takesEffect;
  };
  const Case cases[] = {
      {"row stored", true, true},
      {"row there already", false, false},
      {"row refused", Fail("CHECK constraint failed: server_hint_size"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = manager_->StartWriteTransaction();
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Exec("create table if not exists row_writes (n integer)"));
    ASSERT_TRUE((*w)->Exec("delete from channel_retention"));
    ASSERT_TRUE((*w)->Exec("delete from row_writes"));
    ASSERT_TRUE((*w)->Close());
    SetPolicy(1, {9, 9});
    ASSERT_TRUE(retention_->ApplyRetentionPolicy(kChannel));  // records D
    const RetentionEntry before = retention_->getPolicy(kChannel, 1);
    ASSERT_EQ(before, (RetentionEntry{{9, 9}, static_cast<uint64_t>(D)}));

    w = manager_->StartWriteTransaction();
    ASSERT_TRUE(w);
    auto set =
        retention_->SetRetentionPolicyWithRow(**w, kChannel, 1, {3, 4}, [&]() -> Result<bool> {
      // What the row's insert wrote is undone with the setting when it does not count.
          QUOR_TRY((*w)->Exec("insert into row_writes (n) values (1)"));
          return c.rowStored;
        });
    ASSERT_TRUE((*w)->Close());
    EXPECT_EQ(static_cast<bool>(set), static_cast<bool>(c.rowStored));
    if (set) {
      EXPECT_EQ(*set, *c.rowStored);
    }

    const RetentionEntry expected = c.takesEffect ? RetentionEntry{{3, 4}, 0} : before;
    EXPECT_EQ(retention_->getPolicy(kChannel, 1), expected);
    int64_t days = -1, messages = -1, last = -1, writes = -1;
    InChannel([&](dbutil::Queryer& q) {
      ASSERT_TRUE(
          q.QueryRow("select max_days, max_messages, last_deletion_date from channel_retention "
                     "where channel = ? and category = 1",
                     {dbutil::Blob(kChannel)})
              .Scan({&days, &messages, &last}));
      ASSERT_TRUE(q.QueryRow("select count(*) from row_writes").Scan({&writes}));
    });
    EXPECT_EQ(days, expected.policy.MaxDays);
    EXPECT_EQ(messages, expected.policy.MaxMessages);
    EXPECT_EQ(last, static_cast<int64_t>(expected.lastDeletionDate));
    EXPECT_EQ(writes, c.takesEffect ? 1 : 0);
  }
}

// After a failed COMMIT the map is read again from the table; a table that cannot be read
// leaves no setting at all, so that nothing is pruned under one that may not be stored.
TEST_F(RetentionTest, ReloadMakesTheMapTheTableAgain) {
  SetPolicy(1, {5, 6});
  // What a write changed in memory and then failed to commit.
  SetPolicy(2, {7, 8});
  ASSERT_TRUE(central_->Exec("delete from channel_retention where category = 2"));
  ASSERT_TRUE(central_->Exec("update channel_retention set max_days = 4 where category = 1"));

  ASSERT_TRUE(retention_->reloadChannelRetention(*central_));
  EXPECT_EQ(retention_->getPolicy(kChannel, 1), (RetentionEntry{{4, 6}, 0}));
  EXPECT_EQ(retention_->getPolicy(kChannel, 2), RetentionEntry{});

  ASSERT_TRUE(central_->Exec("drop table channel_retention"));
  EXPECT_FALSE(retention_->reloadChannelRetention(*central_));
  EXPECT_EQ(retention_->getPolicy(kChannel, 1), RetentionEntry{});
}

TEST_F(RetentionTest, AFailingPolicyWriteLeavesTheMapUnchanged) {
  auto w = manager_->StartWriteTransaction();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Exec("drop table channel_retention"));
  auto set = retention_->SetRetentionPolicy(**w, kChannel, 1, {1, 1});
  ASSERT_TRUE((*w)->Close());
  EXPECT_FALSE(set);
  EXPECT_EQ(retention_->getPolicy(kChannel, 1), RetentionEntry{});

  // A pass then fails too and records nothing.
  EXPECT_FALSE(retention_->ApplyRetentionPolicy(kChannel));
  EXPECT_EQ(retention_->getPolicy(kChannel, 1).lastDeletionDate, 0u);
}

}  // namespace
}  // namespace quor::client_backend
