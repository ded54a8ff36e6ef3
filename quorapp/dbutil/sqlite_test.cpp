/*
 * These tests drive the SQLite wrapper against real databases, mostly private in-memory ones, so
 * no rows pass from one test to the next. Values go in as typed arguments and come back through
 * Scan into typed targets, and failures are checked by text and by result code. The cache tests
 * also count the statements that SQLite itself holds for the connection, which shows reuse and
 * giving back where query results would look the same either way. Files on disk are used where
 * file permissions, opening or attaching is the point.
 */
#include "quorapp/dbutil/sqlite.h"

#include "quorlib/quorerr/no_rows.h"
#include "testing/dbutil/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <set>
#include <thread>
#include <vector>

namespace quor::dbutil {
namespace {

// SQLite makes a new private database for each ":memory:" connection, so every call starts empty
// and the content is gone once the returned connection closes. EXPECT_TRUE is used because
// ASSERT_TRUE returns without a value, which a function with a result cannot do.
std::unique_ptr<Conn> Memory() {
  auto conn = Conn::Open(":memory:");
  EXPECT_TRUE(conn) << conn.error().Text();
  return std::move(*conn);
}

TEST(SqliteConn, SettingsOfEveryConnection) {
  auto conn = Memory();
  int64_t timeout = 0;
  ASSERT_TRUE(conn->QueryRow("PRAGMA busy_timeout").Scan({&timeout}));
  // In milliseconds: how long SQLite keeps trying for a lock held by another connection before it
  // reports SQLITE_BUSY.
  EXPECT_EQ(timeout, 5000);
  // The plain connection runs no pragmas of its own.
  int64_t fk = 1;
  ASSERT_TRUE(conn->QueryRow("PRAGMA foreign_keys").Scan({&fk}));
  EXPECT_EQ(fk, 0);
  EXPECT_TRUE(conn->Autocommit());
}

TEST(SqliteConn, NewFileIsOwnerOnly) {
  testing::TempDir dir;
  std::string path = dir.Join("a.sqlite");
  auto conn = Conn::Open(path);
  ASSERT_TRUE(conn) << conn.error().Text();
  // The mode is looked at after a write, so the check covers a database file with content and not
  // just an opened one.
  ASSERT_TRUE((*conn)->Exec("create table t (x)"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also carries the file type, which the mask 0777 drops. 0600 lets the owner read and
  // write and gives group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SqliteConn, OpenFailureIsAnError) {
  // SQLite creates a missing file but not a missing directory, so this open has to fail.
  auto conn = Conn::Open("/nonexistent-dir-for-quor/x.sqlite");
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Text().find("unable to open"), std::string::npos) << conn.error().Text();
}

// Every kind of argument goes in and comes back out through the matching target.
TEST(SqliteConn, BindAndScanEveryKind) {
  auto conn = Memory();
  // The columns have no declared type and so no affinity: SQLite keeps each value in the storage
  // class it was bound with, which the typeof check below depends on.
  ASSERT_TRUE(conn->Exec("create table t (b, t, i, u, s, w, f, ok)"));
  // The length is given because the first byte is zero, where a plain C string would already end.
  Bytes blob("\x00\x01\xff", 3);
  // SQLite integers are signed 64-bit, so 2^62 still fits (the largest is 2^63 - 1). 65535 is the
  // largest uint16_t.
  ASSERT_TRUE(conn->Exec("insert into t values (?, ?, ?, ?, ?, ?, ?, ?)",
                         {Blob(blob), Text("häl"), int64_t{-5}, uint64_t{1} << 62, int32_t{-7},
                          uint16_t{65535}, 2.5, true}));
  Bytes b;
  std::string t;
  int64_t i = 0;
  uint64_t u = 0;
  int32_t s = 0;
  uint16_t w = 0;
  double f = 0;
  bool ok = false;
  ASSERT_TRUE(conn->QueryRow("select b, t, i, u, s, w, f, ok from t")
                  .Scan({Dest::Blob(&b), Dest::Text(&t), &i, &u, &s, &w, &f, &ok}));
  EXPECT_EQ(b, blob);
  EXPECT_EQ(t, "häl");
  EXPECT_EQ(i, -5);
  EXPECT_EQ(u, uint64_t{1} << 62);
  EXPECT_EQ(s, -7);
  EXPECT_EQ(w, 65535);
  EXPECT_EQ(f, 2.5);
  EXPECT_TRUE(ok);
  std::string types;
  // The two storage classes are joined into one string. A blob bound as text would give "texttext"
  // here, although its bytes might still read back equal.
  ASSERT_TRUE(conn->QueryRow("select typeof(b) || typeof(t) from t").Scan({Dest::Text(&types)}));
  EXPECT_EQ(types, "blobtext");
}

TEST(SqliteConn, EmptyBlobIsNullAndEmptyTextIsNot) {
  auto conn = Memory();
  ASSERT_TRUE(conn->Exec("create table t (b, t)"));
  // Both arguments have length zero; only the kind, Blob or Text, decides between NULL and an
  // empty string.
  ASSERT_TRUE(conn->Exec("insert into t values (?, ?)", {Blob(""), Text("")}));
  std::string types;
  ASSERT_TRUE(
      conn->QueryRow("select typeof(b) || ',' || typeof(t) from t").Scan({Dest::Text(&types)}));
  EXPECT_EQ(types, "null,text");
  // Both targets start with content, so the empty results show that Scan overwrites them, for the
  // NULL blob too.
  Bytes b = "stale";
  std::string t = "stale";
  ASSERT_TRUE(conn->QueryRow("select b, t from t").Scan({Dest::Blob(&b), Dest::Text(&t)}));
  EXPECT_EQ(b, "");
  EXPECT_EQ(t, "");
}

// Reads that cannot be converted fail instead of truncating or inventing a value.
TEST(SqliteConn, ScanRefusesWhatDoesNotFit) {
  auto conn = Memory();
  int32_t s = 0;
  uint16_t w = 0;
  uint64_t u = 0;
  int64_t i = 0;
  std::string t;
  bool ok = false;
  // Each value is just outside its target: 2147483648 is one above the int32_t range, 65536 one
  // above uint16_t, and -1 is below both unsigned types. NULL has no counterpart in a plain
  // integer or string, '12' is text that is not parsed as a number, and 2 is neither false nor
  // true.
  const std::vector<std::pair<const char*, Dest>> cases = {
      {"2147483648", Dest(&s)}, {"-1", Dest(&w)},         {"65536", Dest(&w)}, {"-1", Dest(&u)},
      {"NULL", Dest(&i)},       {"NULL", Dest::Text(&t)}, {"'12'", Dest(&i)},  {"2", Dest(&ok)},
  };
  // The value is written into the SQL as a literal, so SQLite picks its storage class: the quotes
  // are what make '12' text.
  for (const auto& [value, dest] : cases) {
    auto r = conn->QueryRow(std::string("select ") + value).Scan({dest});
    EXPECT_FALSE(r) << value;
  }
  // Starts with a value, so that being empty afterwards proves that NULL cleared it. The same
  // optional then takes 9, so it works in both directions.
  std::optional<int64_t> opt = 3;
  ASSERT_TRUE(conn->QueryRow("select NULL").Scan({&opt}));
  EXPECT_FALSE(opt.has_value());
  ASSERT_TRUE(conn->QueryRow("select 9").Scan({&opt}));
  EXPECT_EQ(opt, 9);
}

TEST(SqliteConn, NoRowIsTheSharedNoRowsError) {
  auto conn = Memory();
  ASSERT_TRUE(conn->Exec("create table t (x)"));
  int64_t x = 0;
  // QueryRow itself returns no error to check; a missing row, like any other failure, comes out of
  // Scan. Callers can compare with ErrNoRows to tell an empty result from a failed query.
  auto r = conn->QueryRow("select x from t").Scan({&x});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == quorerr::ErrNoRows);
}

TEST(SqliteConn, ArgumentCountMustMatch) {
  auto conn = Memory();
  // SQLite by itself reads a parameter that was never bound as NULL, so a short argument list has
  // to be caught by counting.
  auto r = conn->Exec("select ?, ?", {1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sql: expected 2 arguments, got 1");
}

TEST(SqliteConn, ScriptsRunWholeAndCountTheirLastStatement) {
  auto conn = Memory();
  // The second statement names the table the first creates.
  auto r = conn->Exec("create table t (x); insert into t values (1); -- done\n");
  ASSERT_TRUE(r) << r.error().Text();
  // The count is that of the insert. The comment after it holds no statement and so does not
  // replace the count.
  EXPECT_EQ(r->rows_affected, 1);
  // Arguments go with a single statement only, as it would be unclear which statement of a script
  // they belong to.
  EXPECT_FALSE(conn->Exec("insert into t values (?); insert into t values (2)", {1}));
  ASSERT_TRUE(conn->ExecScript("insert into t values (2); insert into t values (3);"));
  int64_t n = 0;
  ASSERT_TRUE(conn->QueryRow("select count(*) from t").Scan({&n}));
  // One row comes from the first script and two from ExecScript. A refused call that had run
  // either of its inserts would make this 4 or more.
  EXPECT_EQ(n, 3);
}

TEST(SqliteConn, FailuresCarryTheirResultCode) {
  auto conn = Memory();
  ASSERT_TRUE(conn->Exec("create table t (x unique)"));
  ASSERT_TRUE(conn->Exec("insert into t values (1)"));
  auto r = conn->Exec("insert into t values (1)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsSqliteCode(r.error(), SQLITE_CONSTRAINT));
  // The code is the general SQLITE_CONSTRAINT; that it was a unique constraint, and on which
  // column, stands in the text.
  EXPECT_EQ(SqliteCode(r.error()), SQLITE_CONSTRAINT);
  EXPECT_EQ(r.error().Text(), "UNIQUE constraint failed: t.x");
  // SQLite resolves table names when it prepares a statement, so the failure shows in Query,
  // before any Next.
  auto q = conn->Query("select * from missing");
  ASSERT_FALSE(q);
  EXPECT_EQ(SqliteCode(q.error()), SQLITE_ERROR);
  // An error from elsewhere yields an empty optional, not a code that could be mistaken for one of
  // SQLite's.
  EXPECT_FALSE(SqliteCode(Error::New("other")).has_value());
  // Wrapping keeps the code reachable.
  EXPECT_TRUE(IsSqliteCode(r.error().Wrap("insert"), SQLITE_CONSTRAINT));
}

TEST(SqliteConn, ReportsATransactionThatSqliteRolledBack) {
  auto conn = Memory();
  // With this clause a duplicate makes SQLite end the whole transaction. By default it would undo
  // only the failing statement and leave the transaction open.
  ASSERT_TRUE(conn->Exec("create table t (x unique on conflict rollback)"));
  ASSERT_TRUE(conn->Exec("BEGIN"));
  ASSERT_TRUE(conn->Exec("insert into t values (1)"));
  EXPECT_FALSE(conn->Autocommit());
  auto r = conn->Exec("insert into t values (1)");
  ASSERT_FALSE(r);
  // No ROLLBACK was sent, yet the connection is back in autocommit. EndTransaction in the upgrader
  // looks at this state to leave out a ROLLBACK that would fail.
  EXPECT_TRUE(conn->Autocommit());
  EXPECT_NE(r.error().Text().find("(the transaction was rolled back)"), std::string::npos);
  int64_t n = -1;
  ASSERT_TRUE(conn->QueryRow("select count(*) from t").Scan({&n}));
  // The first insert is gone too, since it belonged to the same transaction.
  EXPECT_EQ(n, 0);
}

TEST(SqliteConn, CursorAndPreparedStatement) {
  auto conn = Memory();
  ASSERT_TRUE(conn->Exec("create table t (x, y)"));
  auto ins = conn->Prepare("insert into t values (?, ?)");
  ASSERT_TRUE(ins) << ins.error().Text();
  for (int i = 0; i < 5; ++i) {
    auto r = ins->Exec({i, Text("v" + std::to_string(i))});
    ASSERT_TRUE(r) << r.error().Text();
    // Row ids in a new table start at 1, so the run with i = 0 gets 1 and the last one gets 5.
    EXPECT_EQ(r->last_insert_id, i + 1);
  }
  auto rows = conn->Query("select x, y from t where x >= ? order by x desc", {3});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->ColumnCount(), 2);
  EXPECT_EQ(rows->ColumnName(1), "y");
  std::vector<std::string> seen;
  while (true) {
    // The outer result tells whether the step failed, the inner bool whether there is a row. Scan
    // reads the current row, so it comes only after a true.
    auto next = rows->Next();
    ASSERT_TRUE(next);
    if (!*next) break;
    int64_t x = 0;
    std::string y;
    ASSERT_TRUE(rows->Scan({&x, Dest::Text(&y)}));
    seen.push_back(std::to_string(x) + y);
  }
  // Of x = 0 to 4 the filter leaves 3 and 4, in descending order.
  EXPECT_EQ(seen, (std::vector<std::string>{"4v4", "3v3"}));
  auto sel = conn->Prepare("select y from t where x = ?");
  ASSERT_TRUE(sel);
  // 1 is asked for again after 2, so a binding or row left from the run before would show as the
  // wrong text.
  for (int i : {1, 2, 1}) {
    std::string y;
    ASSERT_TRUE(sel->QueryRow({i}).Scan({Dest::Text(&y)}));
    EXPECT_EQ(y, "v" + std::to_string(i));
  }
  // SQLite's own prepare compiles the first statement and leaves the rest of the text unread; here
  // the text is refused instead of losing its second half.
  EXPECT_FALSE(conn->Prepare("select 1; select 2"));
}

// The statements the connection holds prepared.
int PreparedStatements(const Conn& conn) {
  int n = 0;
  // A null second argument gives the first statement of the connection, and each statement leads
  // to the next. Idle, open and held statements are all counted.
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn.Raw(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(conn.Raw(), s)) {
    ++n;
  }
  return n;
}

TEST(SqliteStatementCache, ReusesStatementsAndStaysBounded) {
  auto conn = Memory();
  ASSERT_TRUE(conn->Exec("create table t (x)"));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(conn->Exec("insert into t values (?)", {i}));
    int64_t count = 0;
    ASSERT_TRUE(conn->QueryRow("select count(*) from t where x <= ?", {i}).Scan({&count}));
    // Rows 0 to i are in the table by now, which makes i + 1.
    ASSERT_EQ(count, i + 1);
  }
  // The create, the insert and the select: 201 runs in all share these three.
  EXPECT_EQ(PreparedStatements(*conn), 3);  // one per text

  // A cursor left open keeps its statement: the same text meanwhile runs on another one,
  // and the open cursor goes on where it was.
  const char* kOrdered = "select x from t order by x";
  auto open = conn->Query(kOrdered);
  ASSERT_TRUE(open);
  int64_t x = -1;
  ASSERT_TRUE(*open->Next());
  ASSERT_TRUE(open->Scan({&x}));
  EXPECT_EQ(x, 0);
  int64_t first = -1;
  ASSERT_TRUE(conn->QueryRow(kOrdered).Scan({&first}));
  EXPECT_EQ(first, 0);
  // Had the QueryRow above reset this statement, the cursor would start over and read 0 again
  // instead of 1.
  ASSERT_TRUE(*open->Next());
  ASSERT_TRUE(open->Scan({&x}));
  EXPECT_EQ(x, 1);
  // The final count must equal the cache's size exactly, and the statement of a cursor still open
  // would come on top of it.
  open->Close();

  // Many texts: the idle statements stay within the cache's size.
  for (size_t i = 0; i < Conn::kStatementCacheSize + 50; ++i) {
    int64_t v = 0;
    ASSERT_TRUE(conn->QueryRow("select " + std::to_string(i)).Scan({&v}));
    ASSERT_EQ(v, static_cast<int64_t>(i));
  }
  EXPECT_EQ(PreparedStatements(*conn), static_cast<int>(Conn::kStatementCacheSize));
}

// A kept statement runs against what the schema is now, not what it was when prepared.
TEST(SqliteStatementCache, FollowsAttachmentsAndSchemaChanges) {
  testing::TempDir dir;
  // Both files have the same table, and its one value is the name of the file, so the value read
  // later tells which file answered.
  for (const char* name : {"a", "b"}) {
    auto db = Conn::Open(dir.Join(std::string(name) + ".sqlite"));
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE((*db)->Exec("create table t (v)"));
    ASSERT_TRUE((*db)->Exec("insert into t values (?)", {Text(name)}));
  }
  auto conn = Memory();
  // The text stays the same throughout while x stands for a.sqlite, then nothing, then b.sqlite,
  // so each run could meet the statement kept from before.
  const std::string kSelect = "select v from x.t";
  std::string v;
  ASSERT_TRUE(conn->Exec("attach database ? as x", {Text(dir.Join("a.sqlite"))}));
  ASSERT_TRUE(conn->QueryRow(kSelect).Scan({Dest::Text(&v)}));
  EXPECT_EQ(v, "a");
  // The idle statement naming x does not keep x from being detached.
  auto detached = conn->Exec("detach database x");
  ASSERT_TRUE(detached) << detached.error().Text();
  auto gone = conn->QueryRow(kSelect).Scan({Dest::Text(&v)});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "no such table: x.t");
  ASSERT_TRUE(conn->Exec("attach database ? as x", {Text(dir.Join("b.sqlite"))}));
  ASSERT_TRUE(conn->QueryRow(kSelect).Scan({Dest::Text(&v)}));
  EXPECT_EQ(v, "b");

  // A table made again with other columns.
  ASSERT_TRUE(conn->Exec("create table u (p)"));
  // The columns that * stands for are fixed when the statement is prepared, which makes this text
  // sensitive to the table's later change.
  auto rows = conn->Query("select * from u");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->ColumnCount(), 1);
  // SQLite refuses to drop a table while a read on the same connection is unfinished, so the
  // cursor is closed first.
  rows->Close();
  ASSERT_TRUE(conn->Exec("drop table u"));
  ASSERT_TRUE(conn->Exec("create table u (p, q)"));
  ASSERT_TRUE(conn->Exec("insert into u values (?, ?)", {1, 2}));
  rows = conn->Query("select * from u");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_TRUE(*rows->Next());
  // Asked after Next, since SQLite prepares an outdated statement again when it is stepped and the
  // column count can change then.
  EXPECT_EQ(rows->ColumnCount(), 2);
  int64_t p = 0, q = 0;
  ASSERT_TRUE(rows->Scan({&p, &q}));
  EXPECT_EQ(q, 2);
  rows->Close();

  // Idle statements hold no transaction open: BEGIN, writes and COMMIT go through.
  ASSERT_TRUE(conn->Exec("begin"));
  ASSERT_TRUE(conn->Exec("insert into u values (?, ?)", {1, 2}));
  ASSERT_TRUE(conn->Exec("commit"));
  EXPECT_TRUE(conn->Autocommit());
}

// Held statements run their texts over and over with arguments read in place (each run's
// arguments gone before the next), survive a failed run, give the statement used longest
// ago back for a new text, hold no transaction open, and go back to the cache at the end.
TEST(SqliteHeldStatements, RunTheirTextsOverAndOverAndGoBack) {
  auto conn = Memory();
  ASSERT_TRUE(conn->Exec("create table t (k text unique, v blob)"));
  const std::string kInsert = "insert into t values (?, ?)";
  {
    // The inner block ends the life of this object before the cache is examined, as the statements
    // go back when it is destroyed.
    HeldStatements held(*conn);
    for (int i = 0; i < 50; ++i) {
      std::string k = "key " + std::to_string(i);
      // The length identifies the row: "key 7" gets seven bytes, which is checked at the end.
      Bytes v(static_cast<size_t>(i), 'v');
      auto r = held.Exec(kInsert, {Text(k), Blob(v)});
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->rows_affected, 1);
      EXPECT_EQ(r->last_insert_id, i + 1);
    }
    // The starting point for the count below, taken while the insert's statement is held.
    const int heldOne = PreparedStatements(*conn);

    auto dup = held.Exec(kInsert, {Text("key 3"), Blob("x")});
    ASSERT_FALSE(dup);
    EXPECT_TRUE(IsSqliteCode(dup.error(), SQLITE_CONSTRAINT)) << dup.error().Text();
    auto wrong = held.Exec(kInsert, {Text("too few")});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Text(), "sql: expected 2 arguments, got 1");
    // The statement has just failed once on its constraint and once on its arguments, and must
    // take new arguments and run all the same.
    ASSERT_TRUE(held.Exec(kInsert, {Text("after"), Blob("a")}));

    // While held, the cache runs the same text on a statement of its own.
    ASSERT_TRUE(conn->Exec(kInsert, {Text("beside"), Blob("b")}));
    // The insert text now exists twice, once held and once in the cache.
    EXPECT_EQ(PreparedStatements(*conn), heldOne + 1);

    // More texts than are held, each run twice: all run, the first goes back for the last.
    for (int round = 0; round < 2; ++round) {
      // The <= gives one text more than can be held. In the second round each text was therefore
      // given back shortly before its turn, so the exchange happens on every run. The rows exist
      // only as long as kHeld stays below 50, since the keys end at "key 49".
      for (size_t j = 0; j <= HeldStatements::kHeld; ++j) {
        auto r = held.Exec("update t set v = ? where k = 'key " + std::to_string(j) + "'",
                           {Blob("u" + std::to_string(round))});
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(r->rows_affected, 1);
      }
    }
    ASSERT_TRUE(held.Exec("insert into t values ('s1', 1); insert into t values ('s2', 2)"));

    // Nothing held keeps a transaction open.
    ASSERT_TRUE(conn->Exec("begin"));
    ASSERT_TRUE(held.Exec(kInsert, {Text("in tx"), Blob("t")}));
    ASSERT_TRUE(conn->Exec("commit"));
    EXPECT_TRUE(conn->Autocommit());
  }
  // Given back: the cache serves the texts again without preparing them anew.
  const int back = PreparedStatements(*conn);
  ASSERT_TRUE(conn->Exec(kInsert, {Text("later"), Blob("l")}));
  ASSERT_TRUE(conn->Exec("update t set v = ? where k = 'key 4'", {Blob("z")}));
  // An unchanged count means that both texts found their statements in the cache.
  EXPECT_EQ(PreparedStatements(*conn), back);

  int64_t count = 0;
  ASSERT_TRUE(conn->QueryRow("select count(*) from t").Scan({&count}));
  // Fifty from the first loop, then "after", "beside", "s1", "s2", "in tx" and "later". The
  // duplicate and the call with too few arguments added nothing.
  EXPECT_EQ(count, 50 + 6);
  Bytes v;
  ASSERT_TRUE(conn->QueryRow("select v from t where k = 'key 7'").Scan({Dest::Blob(&v)}));
  EXPECT_EQ(v, Bytes(7, 'v'));
  ASSERT_TRUE(conn->QueryRow("select v from t where k = 'key 2'").Scan({Dest::Blob(&v)}));
  // "key 2" was updated in both rounds and keeps the value of the second, while "key 7" above
  // still has what was inserted.
  EXPECT_EQ(v, "u1");
}

TEST(SqliteConn, ErrorLogHookWritesLogLines) {
  // The capture must be in place before the failing query. The pointer keeps the collected lines
  // readable after Uninstall.
  auto log = testing::LogCapture::Install();
  auto conn = Memory();
  EXPECT_FALSE(conn->Query("select * from no_such_table_here"));
  testing::LogCapture::Uninstall();
  // The number after the prefix is the result code, 1 being SQLITE_ERROR.
  EXPECT_EQ(log->Count("SQLITE: 1 no such table: no_such_table_here"), 1);
}

// Change counts and row ids are read under the connection's mutex: each thread sees the
// result of its own statement, not of one that another thread ran in between.
TEST(SqliteConn, ConcurrentStatementsSeeTheirOwnResults) {
  auto conn = Memory();
  ASSERT_TRUE(conn->Exec("create table t (thread, n)"));
  constexpr int kThreads = 8, kRows = 200;
  // Sized before the threads start, and each thread appends only to its own ids[t], so no lock is
  // needed here.
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. An ASSERT that fails inside
    // returns from this thread's function only.
    threads.emplace_back([&, t] {
      for (int n = 0; n < kRows; ++n) {
        auto r = conn->Exec("insert into t values (?, ?)", {t, n});
        ASSERT_TRUE(r) << r.error().Text();
        ASSERT_EQ(r->rows_affected, 1);
        ids[t].push_back(r->last_insert_id);
        int64_t count = 0;
        ASSERT_TRUE(conn->QueryRow("select count(*) from t where thread = ?", {t}).Scan({&count}));
        // The count is limited to the thread's own rows, so inserts by the others do not disturb
        // it.
        ASSERT_EQ(count, n + 1);
      }
    });
  }
  // The ids may be read only after all threads have ended.
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    for (int64_t id : ids[t]) {
      int64_t owner = -1;
      ASSERT_TRUE(conn->QueryRow("select thread from t where rowid = ?", {id}).Scan({&owner}));
      // An id picked up from another thread's insert would lead to a row with that thread's
      // number.
      EXPECT_EQ(owner, t);
      all.insert(id);
    }
  }
  // 8 * 200 = 1600 different ids; one reported twice would make the set smaller.
  EXPECT_EQ(all.size(), size_t{kThreads * kRows});
}

}  // namespace
}  // namespace quor::dbutil
