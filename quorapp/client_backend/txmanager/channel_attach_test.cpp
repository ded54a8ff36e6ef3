// Channel databases attached on demand to the store's two connections, on real files.

#include "quorapp/client_backend/txmanager/transaction_manager.h"
#include "quorlib/chan/signal.h"
#include "testing/store/store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace quor::client_backend {
namespace {

using testing::StoreFixture;

std::string Ch(int i) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "channel_0123456789abcdef0123456789abcdef_%04x", i);
  return buf;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class ChannelAttachTest : public StoreFixture {
 protected:
  // One write in channel `i` that stores a mark in its search_mentioned table.
  void WriteIn(int i) {
    auto w = manager_->StartWriteTransactionForChannel(Ch(i));
    ASSERT_TRUE(w) << Ch(i) << ": " << w.error().Text();
    ASSERT_TRUE((*w)->Exec("insert or ignore into " + Ch(i) + ".search_mentioned (id) values (?)",
                           {dbutil::Blob("mark")}));
    ASSERT_TRUE((*w)->Close());
  }
  std::vector<std::string> CentralSchemas() {
    auto r = manager_->StartReadTransaction();
    EXPECT_TRUE(r);
    if (!r) return {};
    auto names = Schemas(**r);
    EXPECT_TRUE((*r)->Close());
    return names;
  }
  int64_t Marks(dbutil::Queryer& q, int i) {
    int64_t n = -1;
    auto scanned = q.QueryRow("select count(*) from " + Ch(i) + ".search_mentioned").Scan({&n});
    EXPECT_TRUE(scanned) << scanned.error().Text();
    return n;
  }
};

TEST_F(ChannelAttachTest, ThirtyOneAttachCentrallyTheThirtySecondEvictsTheLeastUsed) {
  for (int i = 0; i < 31; ++i) WriteIn(i);
  auto names = CentralSchemas();
  EXPECT_EQ(names.size(), 32u) << "main and 31 channels";
  WriteIn(0);  // now Ch(1) is the least recently used
  WriteIn(31);
  names = CentralSchemas();
  EXPECT_EQ(names.size(), 32u);
  EXPECT_TRUE(Has(names, Ch(0)));
  EXPECT_FALSE(Has(names, Ch(1)));
  EXPECT_TRUE(Has(names, Ch(31)));
  EXPECT_EQ(manager_->attachments().attachedCount(), 31u);

  // The evicted channel is read on the in-memory connection, its rows intact.
  auto r = manager_->StartReadTransactionForChannel(Ch(1));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->conn(), DbConn::kMemory);
  EXPECT_EQ(Marks(**r, 1), 1);
  ASSERT_TRUE((*r)->Close());
}

TEST_F(ChannelAttachTest, FirstReadOfAnUntouchedChannelCreatesItOnTheMemoryConnection) {
  const std::string file = dir_.Join(Ch(77) + ".sqlite");
  ASSERT_FALSE(std::filesystem::exists(file));
  auto r = manager_->StartReadTransactionForChannel(Ch(77));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->conn(), DbConn::kMemory);
  EXPECT_EQ((*r)->schema(), Ch(77));
  int64_t applied = -1;
  ASSERT_TRUE((*r)->QueryRow("select applied from " + Ch(77) + ".db_upgrade").Scan({&applied}));
  EXPECT_EQ(applied, 3) << "the current channel schema";
  EXPECT_FALSE((*r)->QueryRow("select count(*) from items").Scan({&applied}))
      << "no account table there";
  ASSERT_TRUE((*r)->Close());
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(Has(CentralSchemas(), Ch(77))) << "the central connection is left alone";
}

TEST_F(ChannelAttachTest, AWriteMovesAChannelFromMemoryToCentral) {
  auto r = manager_->StartReadTransactionForChannel(Ch(5));
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)->conn(), DbConn::kMemory);
  ASSERT_TRUE((*r)->Close());
  WriteIn(5);
  ASSERT_FALSE(manager_->attachments().attachedInMemory(Ch(5)));

  auto again = manager_->StartReadTransactionForChannel(Ch(5));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->conn(), DbConn::kCentral);
  EXPECT_EQ(Marks(**again, 5), 1);
  ASSERT_TRUE((*again)->Close());

  auto other = manager_->StartReadTransactionForChannel(Ch(6));
  ASSERT_TRUE(other);
  ASSERT_EQ((*other)->conn(), DbConn::kMemory);
  auto memory = Schemas(**other);
  EXPECT_FALSE(Has(memory, Ch(5))) << "never attached to both connections";
  EXPECT_TRUE(Has(memory, Ch(6)));
  ASSERT_TRUE((*other)->Close());
}

// 31 channels with an open read each fill the in-memory connection; a read of a 32nd
// channel waits until one of them closes, and that one is detached for it.
TEST_F(ChannelAttachTest, MemoryReadWaitsForAFreeSlot) {
  Signal release;
  std::atomic<int> open{0};
  Signal allOpen;
  std::vector<std::thread> holders;
  std::vector<Signal> closeOne(31);
  for (int i = 0; i < 31; ++i) {
    holders.emplace_back([&, i] {
      auto r = manager_->StartReadTransactionForChannel(Ch(i));
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ((*r)->conn(), DbConn::kMemory);
      if (++open == 31) allOpen.Close();
      WaitAny({closeOne[i].Token(), release.Token()});
      ASSERT_TRUE((*r)->Close());
    });
  }
  allOpen.Wait();
  std::atomic<bool> served{false};
  std::vector<std::string> memory;
  std::thread late([&] {
    auto r = manager_->StartReadTransactionForChannel(Ch(40));
    ASSERT_TRUE(r) << r.error().Text();
    served = true;
    EXPECT_EQ((*r)->conn(), DbConn::kMemory);
    memory = Schemas(**r);
    ASSERT_TRUE((*r)->Close());
  });
  EXPECT_FALSE(served.load()) << "no slot is free while every channel is being read";
  closeOne[12].Close();
  late.join();
  EXPECT_TRUE(served.load());
  EXPECT_EQ(memory.size(), 32u);
  EXPECT_TRUE(Has(memory, Ch(40)));
  EXPECT_FALSE(Has(memory, Ch(12)));
  release.Close();
  for (auto& t : holders) t.join();
}

// A channel file stays open (and cached) beside the in-memory connection after it was
// detached there: reading it again there must still see what the central connection wrote
// and changed in between, rows and schema.
TEST_F(ChannelAttachTest, AChannelReadAgainInMemorySeesWhatWasWrittenMeanwhile) {
  auto readMarks = [&](int i, int64_t want) {
    auto r = manager_->StartReadTransactionForChannel(Ch(i));
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ((*r)->conn(), DbConn::kMemory);
    EXPECT_EQ(Marks(**r, i), want) << Ch(i);
    ASSERT_TRUE((*r)->Close());
  };
  readMarks(0, 0);
  // Pushes Ch(0) out of the in-memory connection.
  for (int i = 1; i <= 31; ++i) readMarks(i, 0);
  ASSERT_FALSE(manager_->attachments().attachedInMemory(Ch(0)));

  WriteIn(0);
  {
    auto w = manager_->StartWriteTransactionForChannel(Ch(0));
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Exec("create table " + Ch(0) + ".added (x)"));
    ASSERT_TRUE((*w)->Exec("insert into " + Ch(0) + ".added values (7)"));
    ASSERT_TRUE((*w)->Close());
  }
  // Pushes Ch(0) out of the central connection, so that it is read in memory again.
  for (int i = 40; i < 71; ++i) WriteIn(i);
  ASSERT_FALSE(manager_->attachments().attachedCentrally(Ch(0)));

  readMarks(0, 1);
  auto r = manager_->StartReadTransactionForChannel(Ch(0));
  ASSERT_TRUE(r);
  int64_t x = 0;
  auto scanned = (*r)->QueryRow("select x from " + Ch(0) + ".added").Scan({&x});
  EXPECT_TRUE(scanned) << scanned.error().Text();
  EXPECT_EQ(x, 7);
  ASSERT_TRUE((*r)->Close());

  // More channels read in memory than files are kept open: the oldest are closed, and
  // reading them again opens them again.
  for (int i = 100; i < 100 + static_cast<int>(kHeldChannelFiles); ++i) readMarks(i, 0);
  readMarks(0, 1);
  readMarks(1, 0);
}

TEST_F(ChannelAttachTest, EachChannelDatabaseIsUpgradedOncePerRun) {
  auto log = dbutil::testing::LogCapture::Install();
  WriteIn(0);
  EXPECT_EQ(log->Count("SchemaUpgrader"), 1) << "the new file got the current schema";
  for (int i = 1; i <= 31; ++i) WriteIn(i);  // pushes Ch(0) out of the central connection
  ASSERT_FALSE(manager_->attachments().attachedCentrally(Ch(0)));
  log->Clear();
  auto r = manager_->StartReadTransactionForChannel(Ch(0));
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Close());
  WriteIn(0);
  EXPECT_EQ(log->Count("SchemaUpgrader"), 0) << "attached twice more, upgraded no more";
  EXPECT_EQ(log->Count("Attaching"), 2);
  dbutil::testing::LogCapture::Uninstall();
}

TEST_F(ChannelAttachTest, AFailingAttachFailsTheWriteStart) {
  std::filesystem::create_directory(dir_.Join(Ch(9) + ".sqlite"));  // a directory, not a database
  auto w = manager_->StartWriteTransactionForChannel(Ch(9));
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Text().find("updateChannelDb failed"), std::string::npos) << w.error().Text();
  auto r = manager_->StartReadTransactionForChannel(Ch(9));
  ASSERT_FALSE(r);
  WriteIn(10);  // the store goes on
}

}  // namespace
}  // namespace quor::client_backend
