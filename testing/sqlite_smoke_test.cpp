// Checks that the SQLite we link is our own build: serialized threading, 31 attached
// databases on one connection (more than the distribution's build allows), FTS5 and R-tree.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace {

class Db {
 public:
  Db() { EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  ~Db() { sqlite3_close(db_); }
  int Exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (err != nullptr) {
      last_error_ = err;
      sqlite3_free(err);
    }
    return rc;
  }
  const std::string& last_error() const { return last_error_; }

 private:
  sqlite3* db_ = nullptr;
  std::string last_error_;
};

TEST(SqliteBuild, SerializedThreading) { EXPECT_EQ(sqlite3_threadsafe(), 1); }

TEST(SqliteBuild, ThirtyOneAttachedDatabasesAndNoMore) {
  Db db;
  for (int i = 0; i < 31; ++i) {
    ASSERT_EQ(db.Exec("ATTACH ':memory:' AS channel_" + std::to_string(i)), SQLITE_OK)
        << "attach " << i << ": " << db.last_error();
  }
  ASSERT_EQ(db.Exec("CREATE TABLE channel_30.t(x)"), SQLITE_OK) << db.last_error();
  // The limit is 32 attached databases besides main: one more fits, the next does not.
  EXPECT_EQ(db.Exec("ATTACH ':memory:' AS extra_1"), SQLITE_OK) << db.last_error();
  EXPECT_NE(db.Exec("ATTACH ':memory:' AS extra_2"), SQLITE_OK);
}

TEST(SqliteBuild, FullTextAndRtreeModules) {
  Db db;
  ASSERT_EQ(db.Exec("CREATE VIRTUAL TABLE fts_message USING fts5(body)"), SQLITE_OK)
      << db.last_error();
  ASSERT_EQ(db.Exec("INSERT INTO fts_message(body) VALUES ('hello encrypted world')"), SQLITE_OK);
  ASSERT_EQ(db.Exec("CREATE VIRTUAL TABLE f4 USING fts4(body)"), SQLITE_OK) << db.last_error();
  ASSERT_EQ(db.Exec("CREATE VIRTUAL TABLE r USING rtree(id, x0, x1)"), SQLITE_OK)
      << db.last_error();
}

}  // namespace
