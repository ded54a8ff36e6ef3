/*
 * Drives AttachedDbs against a fake that records each database operation as a line of text and
 * fails those it is told to fail. The tests compare that log with the bookkeeping the class
 * reports: who is detached when a connection is full, how a channel moves between connections, how
 * often a file is upgraded, and what remains after a failure. Many tests clear the log after their
 * preparation, so that only the step under test is compared.
 */
#include "quorapp/client_backend/txmanager/attached_dbs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quor::client_backend {
namespace {

const char* Where(DbConn c) { return c == DbConn::kMemory ? "memory" : "central"; }

// Records the database operations; fails those named in `failing` ("attach central ch1").
class FakeOps final : public ChannelDbOps {
 public:
  std::vector<std::string> log;
  // Matched against the whole log line, so an entry must be spelled exactly as Note receives it,
  // connection and schema included.
  std::set<std::string> failing;
  std::map<std::string, int> upgrades;  // per file

  Result<void> OpenMemory() override { return Note("open memory"); }
  Result<std::string> ChannelDbFile(const std::string& schema) override {
    return "/db/" + schema + ".sqlite";
  }
  Result<void> UpgradeChannelDb(const std::string& file) override {
    // A failed upgrade returns here and is not counted, so upgrades holds the successful ones
    // only.
    QUOR_TRY(Note("upgrade " + file));
    ++upgrades[file];
    return Ok();
  }
  Result<void> Attach(DbConn conn, const std::string& file, const std::string& schema) override {
    return Note(std::string("attach ") + Where(conn) + " " + schema);
  }
  Result<void> SetConnMode(DbConn conn, const std::string& schema) override {
    return Note(std::string("mode ") + Where(conn) + " " + schema);
  }
  Result<void> Detach(DbConn conn, const std::string& schema) override {
    return Note(std::string("detach ") + Where(conn) + " " + schema);
  }
  // AttachedDbs makes no use of this in the operations tested here.
  dbutil::Conn* Connection(DbConn) override { return nullptr; }

  // The entries of the log that start with `prefix`.
  std::vector<std::string> Only(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : log) {
      // A search that may only match at position 0 is a prefix test. A schema name ending in 1 is
      // also a prefix of one ending in 10, so a filter by name needs numbers that cannot be
      // confused.
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  Result<void> Note(std::string what) {
    // Logged before the failure is decided, so the log shows failed attempts too.
    log.push_back(what);
    if (failing.contains(what)) return Fail(what + " failed");
    return Ok();
  }
};

std::string Ch(int i) { return "channel_acc_" + std::to_string(i); }

class AttachedDbsTest : public ::testing::Test {
 protected:
  FakeOps ops;
  // Holds a reference to ops, so it must be declared after it: members are built in this order and
  // destroyed in reverse.
  AttachedDbs dbs{ops};

  void Write(const std::vector<std::string>& names) {
    // A failed ASSERT leaves only this helper, not the calling test. The message uses the first
    // name, so the list must not be empty.
    ASSERT_TRUE(dbs.attachChannelDbs(names)) << names.front();
  }
  void Read(const std::string& name) {
    ASSERT_EQ(dbs.memoryConnectedReadTx(name).value(), MemoryRead::kReady) << name;
  }
};

TEST_F(AttachedDbsTest, CentralKeepsThirtyOneAndDetachesTheLeastRecentlyUsedNotNamed) {
  for (int i = 0; i < 31; ++i) Write({Ch(i)});
  EXPECT_EQ(dbs.attachedCount(), 31u);
  EXPECT_TRUE(ops.Only("detach").empty());

  // Moves channel 0 to the most recent end, which leaves channel 1 as the oldest and makes it the
  // one detached for channel 31.
  Write({Ch(0)});  // already attached: only marked used
  EXPECT_EQ(ops.Only("attach central " + Ch(0)).size(), 1u);

  ops.log.clear();
  Write({Ch(31)});
  EXPECT_EQ(ops.Only("detach"), std::vector<std::string>{"detach central " + Ch(1)});
  EXPECT_FALSE(dbs.attachedCentrally(Ch(1)));
  EXPECT_TRUE(dbs.attachedCentrally(Ch(31)));
  EXPECT_EQ(dbs.attachedCount(), 31u);

  // Ch(2) is now least used, but the write names it: the next one goes.
  ops.log.clear();
  // Channel 32 needs a slot while 2 is the oldest; 2 is named later in the same write, so 3 goes.
  // Channel 2 is then found attached and costs nothing.
  Write({Ch(32), Ch(2)});
  EXPECT_EQ(ops.Only("detach"), std::vector<std::string>{"detach central " + Ch(3)});
  EXPECT_TRUE(dbs.attachedCentrally(Ch(2)));
  EXPECT_EQ(dbs.attachedCount(), 31u);
}

TEST_F(AttachedDbsTest, AWriteOfThirtyOneNewChannelsReplacesThemAll) {
  for (int i = 0; i < 31; ++i) Write({Ch(i)});
  std::vector<std::string> fresh;
  for (int i = 100; i < 131; ++i) fresh.push_back(Ch(i));
  // Each new channel pushes out one old one. The new ones are all in the write's own list, so none
  // of them can be chosen, and exactly 31 detaches follow.
  Write(fresh);
  EXPECT_EQ(ops.Only("detach central").size(), 31u);
  for (const auto& name : fresh) EXPECT_TRUE(dbs.attachedCentrally(name));
}

TEST_F(AttachedDbsTest, AWriteMovesAChannelFromTheMemoryConnection) {
  Read(Ch(1));
  ASSERT_TRUE(dbs.closeMemoryRead(Ch(1)));
  // Closing the last read does not detach the channel, which is what gives the write something to
  // move.
  ASSERT_TRUE(dbs.attachedInMemory(Ch(1)));
  ops.log.clear();
  Write({Ch(1)});
  // The order is the point: the detach from memory comes before the central attach. No upgrade
  // appears, because the read had already done it.
  EXPECT_EQ(ops.log, (std::vector<std::string>{"detach memory " + Ch(1), "attach central " + Ch(1),
                                               "mode central " + Ch(1)}));
  EXPECT_FALSE(dbs.attachedInMemory(Ch(1)));
  EXPECT_TRUE(dbs.attachedCentrally(Ch(1)));
}

TEST_F(AttachedDbsTest, EachChannelDatabaseIsUpgradedOncePerRun) {
  Write({Ch(1)});
  Read(Ch(2));
  ASSERT_TRUE(dbs.closeMemoryRead(Ch(2)));
  Write({Ch(2)});  // detached from memory, attached centrally: no second upgrade
  // With channels 1 and 2 attached, 10 to 38 fill the connection to 31; then 39 pushes out 1 and
  // 40 pushes out 2.
  for (int i = 10; i < 41; ++i) Write({Ch(i)});  // pushes Ch(1) and Ch(2) out
  ASSERT_FALSE(dbs.attachedCentrally(Ch(1)));
  Read(Ch(1));  // attached again, now in memory
  ASSERT_TRUE(dbs.closeMemoryRead(Ch(1)));
  Write({Ch(1)});
  for (const auto& [file, n] : ops.upgrades) EXPECT_EQ(n, 1) << file;
  // Channels 1 and 2 plus the 31 from 10 to 40 make 33 files.
  EXPECT_EQ(ops.upgrades.size(), 33u);
  EXPECT_TRUE(dbs.schemaLoaded(Ch(1)));
}

TEST_F(AttachedDbsTest, MemoryReadWaitsWhenEverySlotHasAnOpenRead) {
  // The reads are left open, so each of the 31 slots is held by a count of 1.
  for (int i = 0; i < 31; ++i) Read(Ch(i));
  EXPECT_EQ(ops.Only("open memory").size(), 1u);
  EXPECT_EQ(dbs.memoryConnectedReadTx(Ch(99)).value(), MemoryRead::kWait);
  EXPECT_EQ(dbs.memoryReads(Ch(99)), 0);
  EXPECT_FALSE(dbs.attachedInMemory(Ch(99)));

  // Channel 7 is neither the oldest nor the newest, but it is the only one without an open read,
  // so it must be the one detached.
  ASSERT_TRUE(dbs.closeMemoryRead(Ch(7)));
  ops.log.clear();
  Read(Ch(99));
  EXPECT_EQ(ops.Only("detach"), std::vector<std::string>{"detach memory " + Ch(7)});
  EXPECT_EQ(dbs.attachedMemoryCount(), 31u);
  EXPECT_EQ(dbs.memoryReads(Ch(99)), 1);
}

TEST_F(AttachedDbsTest, MemoryReadsAreCountedPerChannel) {
  Read(Ch(1));
  ops.log.clear();
  Read(Ch(1));
  EXPECT_TRUE(ops.Only("attach").empty()) << "already attached";
  EXPECT_EQ(dbs.memoryReads(Ch(1)), 2);
  ASSERT_TRUE(dbs.closeMemoryRead(Ch(1)));
  ASSERT_TRUE(dbs.closeMemoryRead(Ch(1)));
  EXPECT_EQ(dbs.memoryReads(Ch(1)), 0);
  // One close more than there were reads: the entry was erased when the count reached 0, so this
  // one is reported as uncounted.
  auto uncounted = dbs.closeMemoryRead(Ch(1));
  ASSERT_FALSE(uncounted);
  EXPECT_EQ(uncounted.error().Text(), "Attached db wasn't counted!");
}

TEST_F(AttachedDbsTest, FailuresLeaveTheBookkeepingTrue) {
  struct Case {
    const char* name;
    std::string failing;
    std::string want_error;
    bool loaded_after;
  };
  // Only a failed upgrade leaves the schema unloaded. The attach and mode failures come after the
  // upgrade, which therefore stays recorded.
  const Case cases[] = {
      {"upgrade", "upgrade /db/" + Ch(5) + ".sqlite",
       "updateChannelDb failed: upgrade /db/" + Ch(5) + ".sqlite failed", false},
      {"attach", "attach central " + Ch(5), "attach central " + Ch(5) + " failed", true},
      {"pragma", "mode central " + Ch(5),
       "error: SetConnMode failed: mode central " + Ch(5) + " failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOps fops;
    AttachedDbs d(fops);
    fops.failing = {c.failing};
    // The failing channel stands in the middle, so one run shows both what is kept before it and
    // what is not begun after it.
    auto r = d.attachChannelDbs({Ch(4), Ch(5), Ch(6)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want_error);
    EXPECT_TRUE(d.attachedCentrally(Ch(4))) << "what was attached before the failure stays";
    EXPECT_FALSE(d.attachedCentrally(Ch(5)));
    EXPECT_FALSE(d.attachedCentrally(Ch(6))) << "the first failure ends the setup";
    EXPECT_EQ(d.schemaLoaded(Ch(5)), c.loaded_after);
    if (c.failing.rfind("mode", 0) == 0) {
      EXPECT_EQ(fops.log.back(), "detach central " + Ch(5)) << "a half-configured attach is undone";
    }
    // The next try attaches it, upgrading only when no upgrade succeeded before.
    fops.failing.clear();
    fops.log.clear();
    ASSERT_TRUE(d.attachChannelDbs({Ch(5)}));
    EXPECT_EQ(fops.Only("upgrade").size(), c.loaded_after ? 0u : 1u);
  }
}

TEST_F(AttachedDbsTest, FailedMemoryDetachMakesTheReadWait) {
  for (int i = 0; i < 31; ++i) Read(Ch(i));
  ASSERT_TRUE(dbs.closeMemoryRead(Ch(3)));
  // Channel 3 is the only candidate, so its failed detach leaves no slot to take. The read is told
  // to wait and gets no error, and the channel stays recorded as attached.
  ops.failing = {"detach memory " + Ch(3)};
  EXPECT_EQ(dbs.memoryConnectedReadTx(Ch(50)).value(), MemoryRead::kWait);
  EXPECT_TRUE(dbs.attachedInMemory(Ch(3)));
  ops.failing.clear();
  // Succeeds only if the failed attempt kept channel 3 in both the set and the use order, where it
  // can be chosen again.
  Read(Ch(50));
  EXPECT_FALSE(dbs.attachedInMemory(Ch(3)));
}

TEST_F(AttachedDbsTest, SchemaNamesThatCannotBeWrittenIntoSqlAreRefused) {
  // Covers a blank, a semicolon, a dot and a letter outside ASCII, whose UTF-8 bytes match none of
  // the allowed ranges.
  for (const std::string bad : {"", "channel_a b", "x; DROP TABLE message", "ch.x", "chännel"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(dbs.attachChannelDbs({bad}));
    EXPECT_FALSE(dbs.memoryConnectedReadTx(bad));
  }
  // Refused names must not reach the database at all, on either connection.
  EXPECT_TRUE(ops.Only("attach").empty());
  EXPECT_TRUE(IsValidSchemaName("channel_0123abcdef_9f"));
}

TEST(AttachedDbsDeathTest, MoreChannelsThanOneWriteCanHoldEndTheProcess) {
  // The threadsafe style runs the test program anew for the child process instead of continuing
  // from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<std::string> names;
  // The bound is inclusive, so this makes 32 names, one above the limit of 31.
  for (size_t i = 0; i <= kMaxChannelDbsPerWrite; ++i) names.push_back(Ch(static_cast<int>(i)));
  // The objects are created inside the statement, so they exist only in the child, which must exit
  // with code 1 before anything is attached.
  EXPECT_EXIT(
      {
        FakeOps ops;
        AttachedDbs dbs(ops);
        (void)dbs.attachChannelDbs(names);
      },
      ::testing::ExitedWithCode(1), "We can't handle that many dbs at once in write");
}

}  // namespace
}  // namespace quor::client_backend
