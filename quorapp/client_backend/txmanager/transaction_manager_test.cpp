// The transaction manager on its own thread over a real account database.

#include "quorapp/client_backend/txmanager/transaction_manager.h"

#include "quorlib/chan/signal.h"
#include "testing/dbutil/fault_vfs.h"
#include "testing/store/store_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

namespace quor::client_backend {
namespace {

using testing::StoreFixture;

// Row stand-ins: the manager never looks inside a row, so each is an address in `slots`.
struct FakeRows {
  std::shared_ptr<std::vector<int>> slots = std::make_shared<std::vector<int>>(4096);
  std::shared_ptr<Row> operator[](size_t i) const {
    return {slots, reinterpret_cast<Row*>(&(*slots)[i])};
  }
  size_t IndexOf(const std::shared_ptr<Row>& row) const {
    return static_cast<size_t>(reinterpret_cast<int*>(row.get()) - slots->data());
  }
};

int64_t Count(dbutil::Queryer& q, const char* sql) {
  int64_t n = -1;
  EXPECT_TRUE(q.QueryRow(sql).Scan({&n}));
  return n;
}

class TransactionManagerTest : public StoreFixture {
 protected:
  // One round trip through the manager: every pass before it has finished, including the
  // sending of row batches.
  void Sync() {
    auto r = manager_->StartReadTransaction();
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)->Close());
  }
  // A read of another task, open from when `opened` closes until `release` does.
  std::thread ReadBeside(Signal& opened, Signal& release) {
    return std::thread([this, &opened, &release] {
      auto r = manager_->StartReadTransaction();
      ASSERT_TRUE(r);
      opened.Close();
      release.Wait();
      ASSERT_TRUE((*r)->Close());
    });
  }
};

TEST_F(TransactionManagerTest, ReadsBesideAWriteSeeItsRowsOthersOnlyAfterCommit) {
  auto w = manager_->StartWriteTransaction();
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Exec("insert into items (x) values (?)", {7}));

  // A read opened by the writing task itself, inside its write.
  auto own = manager_->StartReadTransaction();
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)->conn(), DbConn::kCentral);
  EXPECT_EQ(Count(**own, "select count(*) from items"), 1);
  ASSERT_TRUE((*own)->Close());

  // A read of another task, started while the write is open, runs beside it.
  int64_t seen = -1;
  std::thread other([&] {
    auto r = manager_->StartReadTransaction();
    ASSERT_TRUE(r);
    seen = Count(**r, "select count(*) from items");
    ASSERT_TRUE((*r)->Close());
  });
  other.join();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(CommittedItems(), 0) << "not committed yet";

  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(CommittedItems(), 1);
  EXPECT_TRUE(central_->Autocommit());
}

TEST_F(TransactionManagerTest, CommitWaitsUntilEveryReadHasClosed) {
  auto w = manager_->StartWriteTransaction();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Exec("insert into items (x) values (1)"));
  Signal opened, release;
  std::vector<std::thread> readers;
  std::atomic<int> open{0};
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      auto r = manager_->StartReadTransaction();
      ASSERT_TRUE(r);
      if (++open == 2) opened.Close();
      release.Wait();
      ASSERT_TRUE((*r)->Close());
    });
  }
  opened.Wait();
  // The task that opened the write closes it; another one looks at the database meanwhile
  // and only then lets the reads close.
  std::atomic<bool> closed{false};
  std::thread checker([&] {
    EXPECT_EQ(CommittedItems(), 0) << "the COMMIT must wait for the two reads";
    EXPECT_FALSE(closed.load());
    release.Close();
  });
  EXPECT_TRUE((*w)->Close());
  closed = true;
  checker.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(CommittedItems(), 1);
}

TEST_F(TransactionManagerTest, OneRowBatchPerCommitInInsertOrderToEveryQueue) {
  auto first = std::make_shared<NotificationQueue>(16);
  auto second = std::make_shared<NotificationQueue>(16);
  manager_->notifications().RegisterNotificationChannel(first);
  manager_->notifications().RegisterNotificationChannel(second);
  FakeRows rows;

  auto w = manager_->StartWriteTransaction();
  ASSERT_TRUE(w);
  // Two new rows and one skipped as already stored: only the new ones are queued.
  for (int i : {5, 3}) {
    ASSERT_TRUE((*w)->Exec("insert into items (x) values (?)", {i}));
    (*w)->queueNotification(rows[i]);
  }
  ASSERT_TRUE((*w)->Close());
  for (auto& q : {first, second}) {
    auto v = q->Receive();
    ASSERT_TRUE(v);
    const auto& batch = std::get<RowBatch>(*v);
    ASSERT_EQ(batch.rows.size(), 2u);
    EXPECT_EQ(batch.rows[0], rows[5]);
    EXPECT_EQ(batch.rows[1], rows[3]);
  }

  // A write that stored nothing sends nothing.
  auto empty = manager_->StartWriteTransaction();
  ASSERT_TRUE(empty);
  ASSERT_TRUE((*empty)->Close());
  Sync();
  EXPECT_EQ(first->size(), 0u);
  EXPECT_EQ(second->size(), 0u);
}

// A writer hears of its commit only once its rows are queued, so whatever it does after
// Close (ending a sequencer phase, say) reaches the queues behind its batch.
TEST_F(TransactionManagerTest, RowBatchIsInEveryQueueWhenCloseReturns) {
  auto first = std::make_shared<NotificationQueue>(64);
  auto second = std::make_shared<NotificationQueue>(64);
  manager_->notifications().RegisterNotificationChannel(first);
  manager_->notifications().RegisterNotificationChannel(second);
  FakeRows rows;
  auto write = [&](int i) {
    auto w = manager_->StartWriteTransaction();
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Exec("insert into items (x) values (?)", {i}));
    (*w)->queueNotification(rows[i]);
    ASSERT_TRUE((*w)->Close());
  };
  for (int i = 0; i < 50; ++i) {
    write(i);
    for (auto& q : {first, second}) {
      auto v = q->TryReceive();
      ASSERT_TRUE(v) << "write " << i << ": Close returned before its batch was queued";
      ASSERT_EQ(std::get<RowBatch>(*v).rows.size(), 1u);
      EXPECT_EQ(std::get<RowBatch>(*v).rows[0], rows[i]);
    }
  }

  // A queue that is full at the commit holds up the closer, not only the next write.
  ASSERT_EQ(second->Send(RowBatch{}), SendStatus::kSent);
  for (int i = 0; i < 63; ++i) ASSERT_EQ(second->TrySend(RowBatch{}), SendStatus::kSent);
  std::thread writer([&] { write(100); });
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(second->Receive());  // make room, filler by filler
  writer.join();
  auto v = second->TryReceive();
  ASSERT_TRUE(v) << "Close returned before its batch was queued";
  EXPECT_EQ(std::get<RowBatch>(*v).rows.at(0), rows[100]);
  EXPECT_TRUE(first->TryReceive());
}

TEST_F(TransactionManagerTest, FailingCommitIsReturnedRolledBackAndSendsNoRows) {
  ASSERT_TRUE(central_->ExecScript(
      "create table parent (id integer primary key);"
      "create table child (pid integer references parent (id) deferrable initially deferred);"));
  std::vector<std::shared_ptr<Row>> discarded;
  auto q = std::make_shared<NotificationQueue>(4);
  FakeRows rows;

  // The manager of the fixture has no discard hook; make one that has.
  manager_.reset();
  TxManagerOptions options;
  options.onDiscardedRows = [&](std::vector<std::shared_ptr<Row>> r) { discarded = std::move(r); };
  manager_ = TransactionManager::newTransactionManager(*central_, std::move(options));
  manager_->notifications().RegisterNotificationChannel(q);

  auto w = manager_->StartWriteTransaction();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Exec("insert into items (x) values (1)"));
  ASSERT_TRUE((*w)->Exec("insert into child (pid) values (42)"));  // checked at COMMIT
  (*w)->queueNotification(rows[1]);
  auto closed = (*w)->Close();
  ASSERT_FALSE(closed) << "a COMMIT that fails is the caller's error";
  EXPECT_NE(closed.error().Text().find("FOREIGN KEY"), std::string::npos) << closed.error().Text();
  EXPECT_TRUE(central_->Autocommit()) << "rolled back, not left open";
  EXPECT_EQ(CommittedItems(), 0);
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(discarded[0], rows[1]);

  // The store goes on: the next write starts and commits.
  auto next = manager_->StartWriteTransaction();
  ASSERT_TRUE(next) << next.error().Text();
  ASSERT_TRUE((*next)->Exec("insert into items (x) values (2)"));
  ASSERT_TRUE((*next)->Close());
  EXPECT_EQ(CommittedItems(), 1);
  Sync();
  EXPECT_EQ(q->size(), 0u) << "no row batch for rows that were not committed";
}

// A failed commit's rows are forgotten before the closing task hears of the failure.
TEST_F(TransactionManagerTest, AFailedCommitsRowsAreForgottenBeforeTheCloserHears) {
  ASSERT_TRUE(central_->ExecScript(
      "create table parent (id integer primary key);"
      "create table child (pid integer references parent (id) deferrable initially deferred);"));
  std::vector<std::thread::id> forgottenOn;
  manager_.reset();
  TxManagerOptions options;
  options.onDiscardedRows = [&](std::vector<std::shared_ptr<Row>> rows) {
    EXPECT_EQ(rows.size(), 1u);
    forgottenOn.push_back(std::this_thread::get_id());
  };
  manager_ = TransactionManager::newTransactionManager(*central_, std::move(options));
  FakeRows rows;

  auto w = manager_->StartWriteTransaction();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Exec("insert into child (pid) values (42)"));  // fails at COMMIT
  (*w)->queueNotification(rows[1]);
  ASSERT_FALSE((*w)->Close());
  // Forgotten before the closer heard; on the closing task, or on the task that closed the
  // last read beside the write (a failed write's rows wait for those reads), which a loaded
  // machine may make another one.
  ASSERT_EQ(forgottenOn.size(), 1u) << "forgotten before the closer heard";
  EXPECT_TRUE(central_->Autocommit());
}

// The rows a write discards (WriteTx::Discard) leave its row batch at once, but the store
// forgets them only at the write's close, once every read beside the write has closed (one
// may have read such a row before the discard and cache it after), and before the closer
// hears: alone when the close commits (the batch holds only the rows stored after the
// discard), with those rows when it rolls the write back.
TEST_F(TransactionManagerTest, RowsAWriteDiscardedAreForgottenAtItsClose) {
  struct Case {
    const char* name;
    bool endedAfter;  // the write fails as a whole after the discard (WriteTx::End)
    std::vector<size_t> forgotten;
    std::vector<size_t> sent;  // the row batch of the commit
  };
  for (const Case& c :
       {Case{"committed", false, {1, 2}, {3}}, Case{"rolled back", true, {1, 2, 3}, {}}}) {
    SCOPED_TRACE(c.name);
    FakeRows rows;
    std::mutex mu;
    std::vector<std::vector<size_t>> forgotten;  // by call
    auto Forgotten = [&] {
      std::lock_guard lock(mu);
      return forgotten;
    };
    manager_.reset();
    TxManagerOptions options;
    options.onDiscardedRows = [&](std::vector<std::shared_ptr<Row>> r) {
      std::vector<size_t> ids;
      for (const auto& row : r) ids.push_back(rows.IndexOf(row));
      std::lock_guard lock(mu);
      forgotten.push_back(std::move(ids));
    };
    manager_ = TransactionManager::newTransactionManager(*central_, std::move(options));
    auto q = std::make_shared<NotificationQueue>(4);
    manager_->notifications().RegisterNotificationChannel(q);

    auto w = manager_->StartWriteTransaction();
    ASSERT_TRUE(w);
    (*w)->queueNotification(rows[1]);
    (*w)->queueNotification(rows[2]);
    Signal opened, release;
    std::thread reader = ReadBeside(opened, release);
    opened.Wait();
    ASSERT_TRUE((*w)->Discard());
    EXPECT_EQ((*w)->queuedNotifications(), 0u);
    (*w)->queueNotification(rows[3]);
    if (c.endedAfter) ASSERT_TRUE((*w)->End(Error::New("failed after the discard")));
    std::thread checker([&] {
      EXPECT_TRUE(Forgotten().empty()) << "forgotten while a read beside the write is open";
      release.Close();
    });
    auto closed = (*w)->Close();
    EXPECT_EQ(closed.has_value(), !c.endedAfter);
    EXPECT_EQ(Forgotten(), std::vector<std::vector<size_t>>{c.forgotten})
        << "forgotten once, before the closer heard";
    checker.join();
    reader.join();

    Sync();
    std::vector<size_t> sent;
    if (auto v = q->TryReceive()) {
      for (const auto& row : std::get<RowBatch>(*v).rows) sent.push_back(rows.IndexOf(row));
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(q->size(), 0u);
  }
}

// A changed row as onChangedRows tells it, without its schema.
struct Told {
  std::string table;
  Bytes id;
  int64_t category;
  bool removed;
  friend bool operator==(const Told&, const Told&) = default;
};

// The rows of watched tables that a write changes or removes (by its statement, a trigger,
// or a REPLACE that makes room for a new row) are told once, at its close, whether it
// commits or not: after the reads beside it have closed, before its row batch leaves and
// before the closer hears. Rows it only inserts are not told. So are those of a blocking
// transaction, at its close.
TEST_F(TransactionManagerTest, RowsAWriteChangedAreToldAtItsCloseBeforeItsBatchLeaves) {
  ASSERT_TRUE(central_->ExecScript(
      "create table watched (id blob primary key, category integer, item text unique on "
      "conflict replace);"
      "insert into watched values (x'01', 5, 'a'), (x'02', 6, 'b');"
      "create table touched (id blob);"
      "create trigger touch after insert on touched begin "
      "update watched set category = category + 1 where id = new.id; end;"
      "create table parent (id integer primary key);"
      "create table child (pid integer references parent (id) deferrable initially deferred);"));
  struct Case {
    const char* name;
    std::vector<const char*> statements;
    bool commits;
    std::vector<Told> told;
  };
  const Bytes one("\x01", 1), two("\x02", 1);
  const std::vector<Case> cases = {
      {"an insert", {"insert into watched values (x'03', 7, 'c')"}, true, {}},
      {"an update", {"update watched set item = 'z' where id = x'01'"}, true,
       {{"watched", one, 5, false}}},
      {"a delete", {"delete from watched where id = x'02'"}, true, {{"watched", two, 6, true}}},
      {"a trigger's update", {"insert into touched values (x'01')"}, true,
       {{"watched", one, 5, false}}},
      {"a REPLACE that makes room", {"insert into watched values (x'04', 8, 'b')"}, true,
       {{"watched", two, 6, true}}},
      {"a write whose COMMIT fails",
       {"delete from watched where id = x'01'", "insert into child (pid) values (42)"}, false,
       {{"watched", one, 5, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(central_->ExecScript(
        "delete from watched; insert into watched values (x'01', 5, 'a'), (x'02', 6, 'b');"));
    std::mutex mu;
    std::vector<std::vector<Told>> told;  // by call
    size_t batchesWhenTold = 0;
    auto toldSoFar = [&] {
      std::lock_guard lock(mu);
      return told;
    };
    auto q = std::make_shared<NotificationQueue>(4);
    manager_.reset();
    TxManagerOptions options;
    options.watchedTables = {{"watched", WatchedColumns{0, 1}}};
    options.onChangedRows = [&](ChangedRows changed) {
      std::vector<Told> call;
      for (const auto& r : changed.rows) {
        EXPECT_EQ(changed.schemas[r.schema].name, "main");
        call.push_back({std::string(r.table), r.id, r.category, r.removed});
      }
      std::lock_guard lock(mu);
      told.push_back(std::move(call));
      batchesWhenTold = q->size();
    };
    manager_ = TransactionManager::newTransactionManager(*central_, std::move(options));
    manager_->notifications().RegisterNotificationChannel(q);
    FakeRows rows;

    auto w = manager_->StartWriteTransaction();
    ASSERT_TRUE(w);
    for (const char* statement : c.statements) ASSERT_TRUE((*w)->Exec(statement)) << statement;
    (*w)->queueNotification(rows[1]);
    Signal opened, release;
    std::thread reader = ReadBeside(opened, release);
    opened.Wait();
    std::thread checker([&] {
      EXPECT_TRUE(toldSoFar().empty()) << "told while a read beside the write is open";
      release.Close();
    });
    auto closed = (*w)->Close();
    EXPECT_EQ(closed.has_value(), c.commits);
    checker.join();
    reader.join();
    if (c.told.empty()) {
      EXPECT_TRUE(told.empty());
    } else {
      ASSERT_EQ(told.size(), 1u) << "told once, before the closer heard";
      EXPECT_EQ(told[0], c.told);
      EXPECT_EQ(batchesWhenTold, 0u) << "told after the row batch left";
    }
    EXPECT_EQ(q->size(), c.commits ? 1u : 0u) << "the row batch of the commit";
  }

  // A blocking transaction's statements commit one by one; its rows are told at its close.
  std::vector<ChangedRow> told;
  manager_.reset();
  TxManagerOptions options;
  options.watchedTables = {{"watched", WatchedColumns{0, 1}}};
  options.onChangedRows = [&](ChangedRows changed) { told = std::move(changed.rows); };
  manager_ = TransactionManager::newTransactionManager(*central_, std::move(options));
  auto b = manager_->StartBlockingTransaction();
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->Exec("delete from watched where id = x'01'"));
  EXPECT_TRUE(told.empty());
  ASSERT_TRUE((*b)->Close());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].id, one);
  EXPECT_TRUE(told[0].removed);
}

// Past the bound of rows noted one by one, the schema of the next changed row is told as
// overflowed, with the tables whose rows changed and were removed, and none of its rows;
// the rows of other schemas noted before are told as ever. Under the bound, rows are told
// one by one. What the manager holds for the close is no more than the bound throughout.
TEST_F(TransactionManagerTest, PastTheBoundOfNotedRowsASchemaIsToldWhole) {
  ASSERT_TRUE(
      central_->ExecScript("attach ':memory:' as side;"
                           "create table watched (id blob primary key, category integer);"
                           "create table side.watched (id blob primary key, category integer);"
                           "create table unwatched (id blob primary key);"));
  // What one schema was told: its changed and removed tables, overflowed, and its rows' ids.
  struct Schema {
    std::vector<std::string> changed, removed;
    bool overflowed;
    std::vector<Bytes> rows;
    bool operator==(const Schema&) const = default;
  };
  struct Case {
    const char* name;
    std::vector<const char*> statements;
    std::map<std::string, Schema> told;  // by schema name
  };
  const Bytes one("\x01", 1), two("\x02", 1);
  const std::vector<Case> cases = {
      {"two updates: at the bound",
       {"update watched set category = 9"},
       {{"main", {{"watched"}, {}, false, {one, two}}}}},
      {"three updates: past it",
       {"update watched set category = 9", "update watched set category = 8 where id = x'01'"},
       {{"main", {{"watched"}, {}, true, {}}}}},
      {"an update and two deletes",
       {"update watched set category = 9 where id = x'01'", "delete from watched"},
       {{"main", {{"watched"}, {"watched"}, true, {}}}}},
      {"one schema under the bound, then another past it",
       {"update watched set category = 9 where id = x'01'", "delete from side.watched"},
       {{"main", {{"watched"}, {}, false, {one}}}, {"side", {{"watched"}, {"watched"}, true, {}}}}},
      {"the bound reached in one schema, then a row of another",
       {"update watched set category = 9", "update side.watched set category = 9 where id = x'02'"},
       {{"main", {{"watched"}, {}, false, {one, two}}}, {"side", {{"watched"}, {}, true, {}}}}},
      {"an unwatched table",
       {"update unwatched set id = id || x'00'", "delete from unwatched"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* schema : {"main", "side"}) {
      ASSERT_TRUE(central_->ExecScript(std::string("delete from ") + schema +
                                       ".watched; insert into " + schema +
                                       ".watched values (x'01', 5), (x'02', 6);"));
    }
    ASSERT_TRUE(central_->ExecScript(
        "delete from unwatched; insert into unwatched values (x'01'), (x'02'), (x'03');"));
    std::vector<ChangedRows> told;
    manager_.reset();
    TxManagerOptions options;
    options.watchedTables = {{"watched", WatchedColumns{0, 1}}};
    options.notedRowsBound = 2;
    options.onChangedRows = [&](ChangedRows changed) { told.push_back(std::move(changed)); };
    manager_ = TransactionManager::newTransactionManager(*central_, std::move(options));

    auto w = manager_->StartWriteTransaction();
    ASSERT_TRUE(w);
    for (const char* statement : c.statements) {
      ASSERT_TRUE((*w)->Exec(statement)) << statement;
      EXPECT_LE(manager_->notedRows(), 2u) << "after " << statement;
    }
    ASSERT_TRUE((*w)->Close());
    if (c.told.empty()) {
      EXPECT_TRUE(told.empty());
      continue;
    }
    ASSERT_EQ(told.size(), 1u);
    std::map<std::string, Schema> got;
    for (const ChangedSchema& schema : told[0].schemas) {
      Schema& g = got[schema.name];
      for (std::string_view t : schema.changed) g.changed.emplace_back(t);
      for (std::string_view t : schema.removed) g.removed.emplace_back(t);
      g.overflowed = schema.overflowed;
    }
    for (const ChangedRow& row : told[0].rows) {
      got[told[0].schemas[row.schema].name].rows.push_back(row.id);
    }
    EXPECT_EQ(got, c.told);
  }
}

// A statement whose failure makes SQLite roll the whole transaction back (a full database:
// here a cap on its pages) ends the write. The connection is then in autocommit mode, where
// every later statement would commit on its own: the write refuses them, commits nothing,
// and Close says why. A failure that SQLite undoes alone (a constraint) leaves the write
// going, and the store goes on with the next write.
TEST_F(TransactionManagerTest, AStatementThatEndsTheTransactionEndsTheWrite) {
  ASSERT_TRUE(central_->ExecScript("create table big (b blob)"));
  int64_t pages = -1;
  ASSERT_TRUE(central_->QueryRow("pragma page_count").Scan({&pages}));
  ASSERT_TRUE(central_->Exec("pragma max_page_count = " + std::to_string(pages + 2)));

  auto w = manager_->StartWriteTransaction();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Exec("insert into items (x) values (1)"));
  auto constraint = (*w)->Exec("insert into items (x) values (null)");
  ASSERT_FALSE(constraint);
  EXPECT_EQ(dbutil::SqliteCode(constraint.error()), 19) << constraint.error().Text();
  EXPECT_FALSE((*w)->Ended());
  ASSERT_TRUE((*w)->Exec("insert into items (x) values (2)")) << "the write goes on";

  auto full = (*w)->Exec("insert into big (b) values (zeroblob(100000))");
  ASSERT_FALSE(full);
  EXPECT_EQ(dbutil::SqliteCode(full.error()), 13) << full.error().Text();
  ASSERT_TRUE(central_->Autocommit()) << "SQLite rolled the transaction back";
  EXPECT_TRUE((*w)->Ended());
  // There is room again, but the write is over.
  ASSERT_TRUE(central_->Exec("pragma max_page_count = 1073741823"));
  EXPECT_FALSE((*w)->Exec("insert into items (x) values (3)"));
  int64_t seen = -1;
  EXPECT_FALSE((*w)->QueryRow("select count(*) from items").Scan({&seen}));
  auto closed = (*w)->Close();
  ASSERT_FALSE(closed) << "nothing of the write is committed";
  EXPECT_NE(closed.error().Text().find("database or disk is full"), std::string::npos)
      << closed.error().Text();
  EXPECT_EQ(dbutil::SqliteCode(closed.error()), 13);
  EXPECT_EQ(CommittedItems(), 0);

  auto next = manager_->StartWriteTransaction();
  ASSERT_TRUE(next) << next.error().Text();
  ASSERT_TRUE((*next)->Exec("insert into items (x) values (4)"));
  ASSERT_TRUE((*next)->Close());
  EXPECT_EQ(CommittedItems(), 1);

  // A write that ended may start anew by discarding what it did: it commits what follows.
  ASSERT_TRUE(central_->Exec("pragma max_page_count = " + std::to_string(pages + 2)));
  auto again = manager_->StartWriteTransaction();
  ASSERT_TRUE(again);
  ASSERT_FALSE((*again)->Exec("insert into big (b) values (zeroblob(100000))"));
  ASSERT_TRUE((*again)->Ended());
  ASSERT_TRUE((*again)->Discard());
  EXPECT_FALSE((*again)->Ended());
  ASSERT_TRUE((*again)->Exec("insert into items (x) values (5)"));
  ASSERT_TRUE((*again)->Close());
  EXPECT_EQ(CommittedItems(), 2);
}

// Another task's read that fails with an I/O error makes SQLite roll the open write's
// transaction back (what a read's page fault on a failing disk does). When that lands
// between the write's check that its transaction is open and its next statement, the
// statement finds the connection in autocommit mode, where it would commit on its own. It
// must not: the write fails whole, and none of its rows is stored.
class FailedReadBesideAWriteTest : public TransactionManagerTest {
 protected:
  void SetUp() override {
    dbutil::testing::FaultVfs::Install();  // before the central connection is opened
    options_.beforeWriteStatement = [this] {
      if (failReadNow_.exchange(false)) std::thread([this] { FailingRead(); }).join();
    };
    TransactionManagerTest::SetUp();
    ASSERT_TRUE(central_->ExecScript("create table filler (b blob)"));
    ASSERT_TRUE(central_->ExecScript(
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000) "
        "insert into filler (b) select randomblob(1000) from n"));
  }

  // A read of another task that reads the disk and fails there.
  void FailingRead() {
    auto r = manager_->StartReadTransaction();
    ASSERT_TRUE(r) << r.error().Text();
    // What the connection holds of the database is dropped, so that the read goes to disk.
    ASSERT_TRUE((*r)->Query("pragma shrink_memory"));
    dbutil::testing::FaultVfs::FailNextReadOnThisThread();
    int64_t n = 0;
    auto read = (*r)->QueryRow("select sum(length(b)) from filler").Scan({&n});
    EXPECT_FALSE(dbutil::testing::FaultVfs::StillArmed()) << "the read did not reach the disk";
    readFailed_ = !read;
    if (!read) readError_ = read.error().Text();
    ASSERT_TRUE((*r)->Close());
  }

  std::atomic<bool> failReadNow_{false};
  bool readFailed_ = false;
  std::string readError_;
};

TEST_F(FailedReadBesideAWriteTest, NoStatementOfTheWriteCommitsOnItsOwn) {
  struct Case {
    const char* name;
    std::function<Result<void>(WriteTx&)> statement;  // the write's statement after the read
  };
  const Case cases[] = {
      {"Exec",
       [](WriteTx& tx) -> Result<void> {
         QUOR_TRY(tx.Exec("insert into items (x) values (2)"));
         return Ok();
       }},
      {"ExecHeld",
       [](WriteTx& tx) -> Result<void> {
         QUOR_TRY(tx.ExecHeld("insert into items (x) values (2)"));
         return Ok();
       }},
      {"a savepoint and its release",
       [](WriteTx& tx) -> Result<void> {
         QUOR_TRY(tx.Exec("savepoint ahead"));
         QUOR_TRY(tx.Exec("insert into items (x) values (2)"));
         QUOR_TRY(tx.Exec("release ahead"));
         return Ok();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = manager_->StartWriteTransaction();
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_TRUE((*w)->Exec("insert into items (x) values (1)"));
    failReadNow_ = true;
    auto after = c.statement(**w);
    ASSERT_TRUE(readFailed_) << "the other task's read did not fail";
    EXPECT_NE(readError_.find("disk I/O error"), std::string::npos) << readError_;
    EXPECT_FALSE(after) << "the write's statement ran outside its transaction";
    EXPECT_TRUE((*w)->Ended());
    auto closed = (*w)->Close();
    EXPECT_FALSE(closed) << "the write commits nothing";
    EXPECT_EQ(CommittedItems(), 0) << "a statement of the write committed on its own";
    EXPECT_TRUE(central_->Autocommit());
    readFailed_ = false;
    ASSERT_TRUE(central_->Exec("delete from items"));
  }

  // The store goes on: the next write commits.
  auto next = manager_->StartWriteTransaction();
  ASSERT_TRUE(next) << next.error().Text();
  ASSERT_TRUE((*next)->Exec("insert into items (x) values (3)"));
  ASSERT_TRUE((*next)->Close());
  EXPECT_EQ(CommittedItems(), 1);
}

TEST_F(TransactionManagerTest, SecondCloseOfEachHandle) {
  auto w = manager_->StartWriteTransaction();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Close());
  auto again = (*w)->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "WriteTx.Close() Transaction was not open");

  auto r = manager_->StartReadTransaction();
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Close());
  EXPECT_TRUE((*r)->Close()) << "a read closes twice without error";

  auto b = manager_->StartBlockingTransaction();
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->Exec("insert into items (x) values (3)"));
  EXPECT_EQ(CommittedItems(), 1) << "a blocking transaction runs in autocommit mode";
  ASSERT_TRUE((*b)->Close());
  auto b2 = (*b)->Close();
  ASSERT_FALSE(b2);
  EXPECT_EQ(b2.error().Text(), "WriteTx.Close() Transaction was not open");
}

TEST_F(TransactionManagerTest, FailedSetupIsReturnedAndFreesTheTask) {
  auto w = manager_->StartWriteTransactionWithSetup(
      [](dbutil::Conn&, TransactionManager&) -> Result<void> { return Fail("setup refused"); });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "setup refused");
  // The finder has forgotten the failed write: this task may ask again.
  auto next = manager_->StartWriteTransaction();
  ASSERT_TRUE(next);
  EXPECT_FALSE(central_->Autocommit()) << "BEGIN ran";
  ASSERT_TRUE((*next)->Close());
}

TEST_F(TransactionManagerTest, DroppedHandlesAreClosed) {
  {
    auto w = manager_->StartWriteTransaction();
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Exec("insert into items (x) values (4)"));
  }
  EXPECT_EQ(CommittedItems(), 1);
  {
    auto r = manager_->StartReadTransaction();
    ASSERT_TRUE(r);
  }
  auto w = manager_->StartWriteTransaction();  // would hang on an open read, or die
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Close());
}

TEST_F(TransactionManagerTest, RequestsAfterQuitFail) {
  manager_->Quit();
  manager_->Quit();
  for (int i = 0; i < 2; ++i) {  // the finder was told the start failed
    auto r = manager_->StartReadTransaction();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrTransactionManagerClosed);
    auto w = manager_->StartWriteTransaction();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), ErrTransactionManagerClosed);
  }
}

// Writers, readers and a notification reader at once: every write commits exactly its
// rows, each in a batch of its own, in each task's order; no read sees half a write.
TEST_F(TransactionManagerTest, ManyTasksAtOnce) {
  constexpr int kWriters = 6, kWrites = 25, kReaders = 6, kReads = 50;
  auto q = std::make_shared<NotificationQueue>(8);
  manager_->notifications().RegisterNotificationChannel(q);
  FakeRows rows;
  std::map<int, std::vector<int>> batches;  // writer -> its rows in batch order
  std::atomic<int> batchCount{0};
  std::thread consumer([&] {
    while (auto v = q->Receive()) {
      const auto& b = std::get<RowBatch>(*v);
      ASSERT_EQ(b.rows.size(), 2u);
      int idx = static_cast<int>(rows.IndexOf(b.rows[0]));
      ASSERT_EQ(rows.IndexOf(b.rows[1]), static_cast<size_t>(idx + 1));
      batches[idx / 100].push_back(idx % 100);
      ++batchCount;
    }
  });
  std::vector<std::thread> tasks;
  for (int w = 0; w < kWriters; ++w) {
    tasks.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        auto tx = manager_->StartWriteTransaction();
        ASSERT_TRUE(tx);
        // Two rows per write; a read inside the write sees both.
        ASSERT_TRUE((*tx)->Exec("insert into items (x) values (?)", {w * 100 + 2 * i}));
        (*tx)->queueNotification(rows[w * 100 + 2 * i]);
        ASSERT_TRUE((*tx)->Exec("insert into items (x) values (?)", {w * 100 + 2 * i + 1}));
        (*tx)->queueNotification(rows[w * 100 + 2 * i + 1]);
        auto r = manager_->StartReadTransaction();
        ASSERT_TRUE(r);
        EXPECT_EQ(Count(**r, "select count(*) % 2 from items"), 0);
        ASSERT_TRUE((*r)->Close());
        ASSERT_TRUE((*tx)->Close());
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    tasks.emplace_back([&] {
      for (int i = 0; i < kReads; ++i) {
        auto tx = manager_->StartReadTransaction();
        ASSERT_TRUE(tx);
        // Reads run beside an open write and may see its uncommitted rows.
        EXPECT_GE(Count(**tx, "select count(*) from items"), 0);
        ASSERT_TRUE((*tx)->Close());
      }
    });
  }
  for (auto& t : tasks) t.join();
  Sync();
  q->Close();
  consumer.join();
  EXPECT_EQ(CommittedItems(), kWriters * kWrites * 2);
  EXPECT_EQ(batchCount.load(), kWriters * kWrites);
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_EQ(batches[w].size(), static_cast<size_t>(kWrites));
    for (int i = 0; i < kWrites; ++i) EXPECT_EQ(batches[w][i], 2 * i) << "writer " << w;
  }
}

using TransactionManagerDeathTest = TransactionManagerTest;

TEST_F(TransactionManagerDeathTest, AWriteAskedForWhileHoldingAReadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto r = manager_->StartReadTransaction();
        if (r) (void)manager_->StartWriteTransaction();
      },
      ::testing::ExitedWithCode(1), "critical: deadlock_finder .*already holds a read transaction");
}

}  // namespace
}  // namespace quor::client_backend
