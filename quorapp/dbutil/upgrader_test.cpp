/*
 * These tests check the schema upgrader, its retry on locked tables, the connection mode and the
 * schema placeholder. The fixture writes two tiny schema files into a temporary directory, points
 * the configuration there and captures the log. The upgrades made by Recording insert their own
 * number into the table ran, so a test can compare what was run with the count stored in
 * db_upgrade, while a marker table tells which schema file was installed. Two executers wrapped
 * around a connection bring about a failure or end a lock at a chosen moment.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>

#include "quorapp/dbutil/dbutil.h"
#include "testing/dbutil/test_support.h"

namespace quor::dbutil {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Replaces a file that is already there, which lets a test put its own schema in place of the
// fixture's. The stream closes on return, so the text is complete before the upgrader reads it.
void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

int64_t Applied(Conn& conn) {
  // -1 is not a count the upgrader stores, so a failed read cannot pass for "nothing applied".
  int64_t n = -1;
  auto r = conn.QueryRow("select applied from db_upgrade").Scan({&n});
  EXPECT_TRUE(r) << r.error().Text();
  return n;
}

// Looks by name alone, so an index or a view would count as well as a table.
bool HasObject(Conn& conn, std::string_view name) {
  int64_t n = 0;
  auto r = conn.QueryRow("select count(*) from sqlite_master where name = ?", {Text(name)}).Scan({&n});
  EXPECT_TRUE(r) << r.error().Text();
  return n > 0;
}

// The numbers go into a set: it tells which upgrades ran, without order or repetition. The table
// ran has to exist, so each schema or setup used with this creates it.
std::set<int64_t> Ran(Conn& conn) {
  std::set<int64_t> out;
  auto rows = conn.Query("select n from ran order by n");
  EXPECT_TRUE(rows);
  while (rows && rows->Next().value_or(false)) {
    int64_t n = 0;
    EXPECT_TRUE(rows->Scan({&n}));
    out.insert(n);
  }
  return out;
}

// Rows are written without a value for lock, so each gets the key 'X'. The upgrader's "replace
// into" therefore overwrites the one row: after the counts 1, 2 and 3 only 3 is left.
constexpr std::string_view kDbUpgradeTable =
    "create table if not exists db_upgrade (lock char(1) primary key not null default 'X', "
    "applied integer not null);\n";

// A schema directory of our own with a tiny current and base schema, and upgrades that
// record that they ran.
class UpgraderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(schema_.Join("cur.sql"), std::string(kDbUpgradeTable) +
                                           "create table ran (n integer);\n"
                                           "create table made_by_current (x);\n");
    // The base schema is run on a database that already has tables, here ran, so it needs "if not
    // exists". The current schema goes into an empty database and does not.
    WriteFile(schema_.Join("base_cur.sql"), std::string(kDbUpgradeTable) +
                                                "create table if not exists ran (n integer);\n"
                                                "create table if not exists made_by_base (x);\n");
    testing::ConfigureStoreDirs(db_.path(), schema_.path());
    log_ = LogCapture::Install();
  }
  // The log sink belongs to the whole process, so it is taken out before the next test begins.
  void TearDown() override { LogCapture::Uninstall(); }

  // Upgrade i inserts i, which ties the value to the place in the list: "up2" is at index 1 and
  // inserts 2. The schema name is empty, so the placeholder simply disappears from the SQL.
  static SchemaUpgrader Recording(int n) {
    SchemaUpgrader u{{}, "", "cur.sql"};
    for (int i = 1; i <= n; ++i) {
      u.Upgrades.push_back(
          {"up" + std::to_string(i), "insert into /*{{.Schema}}*/ran (n) values (" + std::to_string(i) + ");"});
    }
    return u;
  }

  // The path is the same on every call within a test, so opening again finds the earlier content
  // unless the file was removed.
  std::unique_ptr<Conn> Open() {
    auto conn = Conn::Open(db_.Join("x.sqlite"));
    EXPECT_TRUE(conn) << conn.error().Text();
    return std::move(*conn);
  }

  // GoogleTest makes a new fixture object for each test, so each has its own two directories,
  // removed with the object.
  TempDir db_, schema_;
  std::shared_ptr<LogCapture> log_;
};

TEST_F(UpgraderTest, InstallsOrUpgradesByTheStateFound) {
  struct Case {
    const char* name;
    std::string setup;  // run before the upgrade; empty leaves an empty database
    std::set<int64_t> ran;
    int64_t applied;
    const char* made_by;  // the table that tells which schema file was installed
  };
  const std::string at = std::string(kDbUpgradeTable) +
                         "create table ran (n integer); insert into db_upgrade (applied) values ";
  // The empty database ends at 3 with nothing run, as the current schema stands for all upgrades.
  // Without db_upgrade all three run on top of the base schema. A count of 7 with only three
  // upgrades known is left as it is and is not set back to 3.
  const Case cases[] = {
      {"empty database", "", {}, 3, "made_by_current"},
      {"tables but no db_upgrade", "create table ran (n integer);", {1, 2, 3}, 3, "made_by_base"},
      {"at upgrade 1", at + "(1);", {2, 3}, 3, nullptr},
      {"at upgrade 3", at + "(3);", {}, 3, nullptr},
      {"newer than the list", at + "(7);", {}, 7, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection of the case before was closed at the end of its round, and removing the file
    // makes this case start from an empty database.
    std::remove(db_.Join("x.sqlite").c_str());
    auto conn = Open();
    if (!c.setup.empty()) {
      ASSERT_TRUE(conn->ExecScript(c.setup));
    }
    auto r = Recording(3).Upgrade(*conn);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Ran(*conn), c.ran);
    EXPECT_EQ(Applied(*conn), c.applied);
    if (c.made_by != nullptr) {
      EXPECT_TRUE(HasObject(*conn, c.made_by));
    }
  }
  EXPECT_EQ(log_->Count("debug: SchemaUpgrader: database is empty; installing current: "
                        "select count(*) from sqlite_master: "),
            1);
  EXPECT_EQ(log_->Count("debug: SchemaUpgrader: old schema; installing base schema: no such table: db_upgrade"), 1);
  EXPECT_EQ(log_->Count("info: SchemaUpgrader: 3 total upgrades; 1 are already applied"), 1);
  // The log covers all five cases. Upgrade 2 ran in two of them: the one without db_upgrade and
  // the one at upgrade 1.
  EXPECT_EQ(log_->Count("runUpgrade #2: up2"), 2);
}

// An executer over a connection on which reading db_upgrade fails with `failure` (when
// given): the test's way to make a database busy at that moment without waiting for it.
class FailingCountExecuter : public QueryExecuter {
 public:
  FailingCountExecuter(Conn& conn, std::optional<Error> failure) : conn_(conn), failure_(std::move(failure)) {}
  Result<Rows> Query(std::string_view sql, Args args) override { return conn_.Query(sql, args); }
  Row QueryRow(std::string_view sql, Args args) override {
    // Recognised by its text, so only the read of the count fails. The check for the table that
    // follows reaches the real connection and finds db_upgrade there.
    if (failure_ && sql.find("select applied from") != std::string_view::npos) return Row(Fail(*failure_));
    return conn_.QueryRow(sql, args);
  }
  Result<ExecResult> Exec(std::string_view sql, Args args) override { return conn_.Exec(sql, args); }

 private:
  // Only a reference is kept, so the connection must outlive the executer.
  Conn& conn_;
  std::optional<Error> failure_;
};

// Only a database without db_upgrade gets the base schema and every upgrade again. Any other
// failure to read the count fails the upgrade with its text and runs nothing: rerunning the
// upgrades would drop what some of them no longer find.
TEST_F(UpgraderTest, OnlyAMissingCountTableStartsFromTheBaseSchema) {
  const std::string atOne = std::string(kDbUpgradeTable) +
                            "create table ran (n integer); insert into db_upgrade (applied) values (1);";
  struct Case {
    const char* name;
    std::string setup;
    std::optional<Error> readFailure;
    const char* error;  // nullptr: the upgrade succeeds
    std::set<int64_t> ran;
  };
  // In the first three cases db_upgrade exists and only reading the count fails; a table without a
  // row is such a failure too. Only the last case really lacks the table, and so it alone may
  // start from the base schema.
  const Case cases[] = {
      {"busy", atOne, SqliteCodeError(SQLITE_BUSY).WithText("database is locked"),
       "SchemaUpgrader: select applied from db_upgrade failed: database is locked", {}},
      {"broken", atOne, SqliteCodeError(SQLITE_IOERR).WithText("disk I/O error"),
       "SchemaUpgrader: select applied from db_upgrade failed: disk I/O error", {}},
      {"no row", std::string(kDbUpgradeTable) + "create table ran (n integer);", std::nullopt,
       "SchemaUpgrader: select applied from db_upgrade failed: sql: no rows in result set", {}},
      {"no table", "create table ran (n integer);", std::nullopt, nullptr, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(db_.Join("x.sqlite").c_str());
    auto conn = Open();
    ASSERT_TRUE(conn->ExecScript(c.setup));
    FailingCountExecuter executer(*conn, c.readFailure);
    auto r = Recording(3).Upgrade(executer);
    // Read through the connection itself and before the result is looked at, so the failing cases
    // also show that no upgrade ran.
    EXPECT_EQ(Ran(*conn), c.ran);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(HasObject(*conn, "made_by_base"));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    if (c.readFailure) {
      // The context added in front must not cut off the original error, which callers may still
      // want to look for.
      EXPECT_TRUE(r.error().Is(*c.readFailure)) << "the cause is kept";
    }
    EXPECT_FALSE(HasObject(*conn, "made_by_base")) << "no base schema installed";
  }
}

TEST_F(UpgraderTest, FailedUpgradeLeavesTheLastCommittedCount) {
  auto conn = Open();
  ASSERT_TRUE(conn->ExecScript(std::string(kDbUpgradeTable) +
                               "create table ran (n integer); insert into db_upgrade (applied) values (0);"));
  SchemaUpgrader u = Recording(3);
  // Index 1 is the second upgrade. Its first statement works and its second fails, so only a
  // rollback can remove half_done again.
  u.Upgrades[1].SQL = "create table half_done (x); insert into no_such_table values (1);";
  auto r = u.Upgrade(*conn);
  ASSERT_FALSE(r);
  // The script's own error, unchanged, so that its result code can be looked at.
  EXPECT_EQ(r.error().Text(), "no such table: no_such_table");
  EXPECT_EQ(SqliteCode(r.error()), SQLITE_ERROR);
  // Upgrade 1 was committed in a transaction of its own before the second began.
  EXPECT_EQ(Applied(*conn), 1);
  EXPECT_FALSE(HasObject(*conn, "half_done"));
  EXPECT_EQ(Ran(*conn), (std::set<int64_t>{1}));
  // The failed upgrade ended its transaction. Otherwise the BEGIN of the next attempt would fail.
  EXPECT_TRUE(conn->Autocommit());
  // The next open starts again with the upgrade that failed.
  ASSERT_TRUE(Recording(3).Upgrade(*conn));
  // The second call reads the count 1 and goes on with n = 2, so upgrade 1 is not repeated.
  EXPECT_EQ(Ran(*conn), (std::set<int64_t>{1, 2, 3}));
}

TEST_F(UpgraderTest, FailedInstallationIsRolledBackWhole) {
  // db_upgrade and a are created before the last statement fails to parse, so there is something
  // to roll back.
  WriteFile(schema_.Join("cur.sql"), std::string(kDbUpgradeTable) + "create table a (x); not sql;");
  auto conn = Open();
  auto r = Recording(2).Upgrade(*conn);
  ASSERT_FALSE(r);
  // rfind with position 0 matches only at the start of the text, so this checks the prefix and
  // leaves SQLite's own message open.
  EXPECT_EQ(r.error().Text().rfind("Exec schema failed: cur.sql: ", 0), 0u) << r.error().Text();
  int64_t n = -1;
  ASSERT_TRUE(conn->QueryRow("select count(*) from sqlite_master").Scan({&n}));
  // With nothing left behind, the next attempt sees an empty database again and does not take it
  // for one with an old schema.
  EXPECT_EQ(n, 0);
}

TEST_F(UpgraderTest, SchemaFileProblems) {
  auto conn = Open();
  // The database is empty, so Upgrade goes straight to loading the current schema file.
  auto missing = SchemaUpgrader{{}, "", "absent.sql"}.Upgrade(*conn);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find(schema_.Join("absent.sql")), std::string::npos);
  config::Set("QuorLocalSchemaDir", "", "");
  // The file is loaded before BEGIN, so the failure above left no transaction and no tables, and
  // the same connection can be used again.
  auto unset = Recording(1).Upgrade(*conn);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Text(), "no QuorLocalSchemaDir specified");
}

TEST(RetryIfTableLocked, RetriesOnlyLockedFailures) {
  struct Case {
    const char* name;
    int fail_times;  // failures before success; -1: always fails
    int code;
    int want_runs;
    bool want_ok;
  };
  // want_runs includes the first run: two failures and a success make 3, and a lock that never
  // ends stops at the limit of 50. That case waits 49 times 20 ms, about a second.
  const Case cases[] = {
      {"success at once", 0, SQLITE_LOCKED, 1, true},
      {"locked twice", 2, SQLITE_LOCKED, 3, true},
      {"locked always", -1, SQLITE_LOCKED, 50, false},
      {"busy is not retried", -1, SQLITE_BUSY, 1, false},
      {"other error", -1, SQLITE_ERROR, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = LogCapture::Install();
    int runs = 0;
    Error failure = SqliteCodeError(c.code).WithText("the failure");
    auto r = RetryIfTableLocked([&]() -> Result<void> {
      ++runs;
      // runs is already raised here, so with fail_times = 2 the runs 1 and 2 fail and run 3
      // succeeds.
      if (c.fail_times < 0 || runs <= c.fail_times) return Fail(failure);
      return Ok();
    });
    LogCapture::Uninstall();
    EXPECT_EQ(runs, c.want_runs);
    EXPECT_EQ(bool(r), c.want_ok);
    if (!c.want_ok) {
      // The last failure is handed back as it is, with nothing added about the retries.
      EXPECT_TRUE(r.error() == failure);
    }
    // One line for each repetition, not for each run: 2 for "locked twice" and 49 for "locked
    // always".
    EXPECT_EQ(log->Count("retryIfTableLocked: retrying because of the failure"),
              c.code == SQLITE_LOCKED ? c.want_runs - 1 : 0);
  }
}

// An executer that passes everything to a connection and calls `on_script` before each
// upgrade script: the test's way to end a lock at a chosen run.
class HookedExecuter : public QueryExecuter {
 public:
  HookedExecuter(Conn& conn, std::function<void(int)> on_script)
      : conn_(conn), on_script_(std::move(on_script)) {}
  Result<Rows> Query(std::string_view sql, Args args) override { return conn_.Query(sql, args); }
  Row QueryRow(std::string_view sql, Args args) override { return conn_.QueryRow(sql, args); }
  Result<ExecResult> Exec(std::string_view sql, Args args) override {
    // Matches the script after its placeholder was replaced by nothing. BEGIN, COMMIT and the
    // writing of the count also pass through here but do not raise the number. The hook is called
    // before the script runs, so a lock it ends is gone for that same run.
    if (sql.find("drop table busy_table") != std::string_view::npos) on_script_(++scripts_);
    return conn_.Exec(sql, args);
  }

 private:
  Conn& conn_;
  std::function<void(int)> on_script_;
  int scripts_ = 0;
};

TEST_F(UpgraderTest, UpgradeWaitsOutALockedTable) {
  auto conn = Open();
  ASSERT_TRUE(conn->ExecScript(std::string(kDbUpgradeTable) +
                               "create table ran (n integer); create table busy_table (x);"
                               "insert into busy_table values (1), (2);"
                               "insert into db_upgrade (applied) values (0);"));
  // An unfinished read of the table on the same connection keeps it locked against DROP.
  auto reader = conn->Query("select x from busy_table");
  ASSERT_TRUE(reader);
  // The read must be on its first row to hold the lock, and the second row keeps it unfinished.
  ASSERT_TRUE(reader->Next().value_or(false));
  // Runs 1 and 2 meet the lock, and run 3 finds the cursor closed just before its script.
  HookedExecuter executer(*conn, [&](int run) {
    if (run == 3) reader->Close();
  });
  SchemaUpgrader u{{{"drop", "drop table /*{{.Schema}}*/busy_table;"}}, "", "cur.sql"};
  // Each locked run has to roll back before the next, whose BEGIN would otherwise fail inside the
  // open transaction.
  auto r = u.Upgrade(executer);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(log_->Count("retryIfTableLocked: retrying because of database table is locked"), 2);
  EXPECT_FALSE(HasObject(*conn, "busy_table"));
  EXPECT_EQ(Applied(*conn), 1);
}

TEST_F(UpgraderTest, ConnectionModeFollowsSkipFsync) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* journal;
    int64_t synchronous;
  };
  // Only the exact text "1" switches to the fast mode; unset, empty, "true" and "01" do not. For
  // synchronous, 0 is OFF and 3 is EXTRA.
  const Case cases[] = {
      {"1", "off", 0},   {nullptr, "wal", 3}, {"", "wal", 3},
      {"true", "wal", 3}, {"01", "wal", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value != nullptr) {
      ::setenv("QUORAPP_SKIP_FSYNC", c.value, 1);
    } else {
      ::unsetenv("QUORAPP_SKIP_FSYNC");
    }
    // SQLite stores WAL mode in the database file, so a file left from the case before would bring
    // its mode along.
    std::remove(db_.Join("m.sqlite").c_str());
    std::remove(db_.Join("a.sqlite").c_str());
    auto conn = OpenQuorConnection(db_.Join("m.sqlite"));
    ASSERT_TRUE(conn) << conn.error().Text();
    std::string journal;
    int64_t sync = -1, fk = 0;
    ASSERT_TRUE((*conn)->QueryRow("PRAGMA journal_mode").Scan({Dest::Text(&journal)}));
    ASSERT_TRUE((*conn)->QueryRow("PRAGMA synchronous").Scan({&sync}));
    ASSERT_TRUE((*conn)->QueryRow("PRAGMA foreign_keys").Scan({&fk}));
    EXPECT_EQ(journal, c.journal);
    EXPECT_EQ(sync, c.synchronous);
    // Foreign keys are on here, unlike on a connection from plain Conn::Open.
    EXPECT_EQ(fk, 1);
    // The same for an attached schema.
    ASSERT_TRUE((*conn)->Exec("attach ? as side", {Text(db_.Join("a.sqlite"))}));
    ASSERT_TRUE(SetConnMode(**conn, "side"));
    ASSERT_TRUE((*conn)->QueryRow("PRAGMA side.journal_mode").Scan({Dest::Text(&journal)}));
    ASSERT_TRUE((*conn)->QueryRow("PRAGMA side.synchronous").Scan({&sync}));
    EXPECT_EQ(journal, c.journal);
    EXPECT_EQ(sync, c.synchronous);
  }
  ::unsetenv("QUORAPP_SKIP_FSYNC");
}

TEST(SchemaPlaceholder, ReplacedEverywhereAndHarmlessWhenNot) {
  // The caller's prefix brings its own dot; the replacement adds none.
  EXPECT_EQ(ReplaceSchemaPlaceholder("drop view /*{{.Schema}}*/v; select * from /*{{.Schema}}*/t", "c."),
            "drop view c.v; select * from c.t");
  EXPECT_EQ(ReplaceSchemaPlaceholder("select 1", "c."), "select 1");
  // Left in place it is a comment.
  auto conn = Conn::Open(":memory:");
  ASSERT_TRUE(conn);
  EXPECT_TRUE((*conn)->Exec("create table /*{{.Schema}}*/t (x)"));
}

}  // namespace
}  // namespace quor::dbutil
