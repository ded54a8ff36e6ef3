#include <gtest/gtest.h>

#include <fstream>

#include "quorapp/dbutil/dbutil.h"
#include "testing/dbutil/test_support.h"

namespace quor::dbutil {
namespace {

using testing::LogCapture;
using testing::TempDir;

std::string ReadSchema(const char* name) {
  std::ifstream in(std::string(QUOR_SCHEMA_DIR) + "/" + name);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes Id(char c) { return Bytes(32, c); }

constexpr const char* kInsertViaView =
    "insert into vmessage (id, parent, prev, author_keyring, client_creation_time, category, "
    "deleteable_content_hash, sig, server_hint, creation_time, deletion_token, data, author, "
    "channel, text) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

Result<ExecResult> InsertMessage(Conn& conn, char id, uint64_t created, std::string_view text,
                                 std::string_view deletion_token = "tok") {
  return conn.Exec(kInsertViaView, {Blob(Id(id)), Blob(Id('p')), Blob(""), Blob(Id('k')), created - 1, 1,
                                    Blob("dch"), Blob("sig"), Blob("hint"), created, Blob(deletion_token),
                                    Blob("data"), Blob(Id('u')), Blob(Id('c')), Text(text)});
}

struct ViewRow {
  std::string text;
  Bytes data, deletion_token, deletion_account;
  uint64_t deletion_time = 99;
};

Result<ViewRow> ReadView(Conn& conn, char id) {
  ViewRow r;
  QUOR_TRY(conn.QueryRow("select text, data, deletion_token, deletion_account, deletion_time "
                         "from vmessage where id = ?",
                         {Blob(Id(id))})
               .Scan({Dest::Text(&r.text), Dest::Blob(&r.data), Dest::Blob(&r.deletion_token),
                      Dest::Blob(&r.deletion_account), &r.deletion_time}));
  return r;
}

int64_t Count(Conn& conn, const std::string& sql) {
  int64_t n = -1;
  auto r = conn.QueryRow(sql).Scan({&n});
  EXPECT_TRUE(r) << sql << ": " << r.error().Text();
  return n;
}

class ChannelDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ConfigureStoreDirs(dir_.path(), QUOR_SCHEMA_DIR);
    ::setenv("QUORAPP_SKIP_FSYNC", "1", 1);
  }
  void TearDown() override { ::unsetenv("QUORAPP_SKIP_FSYNC"); }

  // A channel database file filled from the base schema as an older program left it.
  std::unique_ptr<Conn> BaseDatabase() {
    auto conn = Conn::Open(path_);
    EXPECT_TRUE(conn);
    EXPECT_TRUE((*conn)->ExecScript(ReadSchema("base_per_local_account_and_channel.sql")));
    EXPECT_TRUE((*conn)->Exec("drop table db_upgrade"));
    return std::move(*conn);
  }

  std::unique_ptr<Conn> OpenChannel() {
    auto conn = OpenQuorConnection(path_);
    EXPECT_TRUE(conn) << conn.error().Text();
    return std::move(*conn);
  }

  TempDir dir_;
  std::string path_ = dir_.Join("channel_s_c.sqlite");
};

TEST_F(ChannelDbTest, NewFileGetsTheCurrentSchemaAndAWorkingView) {
  ASSERT_TRUE(UpgradeChannelDb(path_));
  auto conn = OpenChannel();
  EXPECT_EQ(Count(*conn, "select applied from db_upgrade"), 3);
  EXPECT_EQ(Count(*conn, "select applied from search_tables_built"), 0);

  ASSERT_TRUE(InsertMessage(*conn, 'a', 100, "hello there"));
  ASSERT_TRUE(InsertMessage(*conn, 'b', 200, ""));
  auto a = ReadView(*conn, 'a');
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->text, "hello there");
  EXPECT_EQ(a->data, "data");
  EXPECT_EQ(a->deletion_time, 0u);
  EXPECT_EQ(a->deletion_account, "");
  // The full-text row carries the message row's rowid.
  EXPECT_EQ(Count(*conn, "select count(*) from message m join fts_message f on f.rowid = m.rowid and f.id = m.id"), 2);
  EXPECT_EQ(Count(*conn, "select count(*) from fts_message where fts_message match 'hello'"), 1);

  // Update through the view changes both tables.
  ASSERT_TRUE(conn->Exec("update vmessage set text = ?, category = 7 where id = ?", {Text("changed"), Blob(Id('a'))}));
  EXPECT_EQ(ReadView(*conn, 'a')->text, "changed");
  int64_t category = 0;
  ASSERT_TRUE(conn->QueryRow("select category from message where id = ?", {Blob(Id('a'))}).Scan({&category}));
  EXPECT_EQ(category, 7);
  // A deletion empties the message and its full-text row; a message without its deletion
  // token shows the deletion.
  ASSERT_TRUE(conn->Exec("insert into message_deletion (id, channel, deletion_time, deletion_account) values (?, ?, ?, ?)",
                         {Blob(Id('a')), Blob(Id('c')), 555, Blob(Id('d'))}));
  a = ReadView(*conn, 'a');
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "");
  EXPECT_EQ(a->data, "");
  EXPECT_EQ(a->deletion_token, "");
  EXPECT_EQ(a->deletion_time, 555u);
  EXPECT_EQ(a->deletion_account, Id('d'));
  EXPECT_EQ(Count(*conn, "select count(*) from fts_message where fts_message match 'changed'"), 0);

  // Delete through the view removes both rows.
  ASSERT_TRUE(conn->Exec("delete from vmessage where id = ?", {Blob(Id('b'))}));
  EXPECT_EQ(Count(*conn, "select count(*) from message"), 1);
  EXPECT_EQ(Count(*conn, "select count(*) from fts_message"), 1);

  // A second attach in another run finds nothing to do.
  conn.reset();
  auto log = LogCapture::Install();
  ASSERT_TRUE(UpgradeChannelDb(path_));
  LogCapture::Uninstall();
  EXPECT_EQ(log->Count("3 total upgrades; 3 are already applied"), 1);
  EXPECT_EQ(log->Count("runUpgrade"), 0);
}

// Channel upgrade 3 as first written renames a table while the message view names the
// table being replaced; current SQLite refuses that rename.
TEST_F(ChannelDbTest, RenameUnderTheViewFailsWhichIsWhyUpgradeThreeDropsIt) {
  auto conn = BaseDatabase();
  SchemaUpgrader two{{PerLocAcctChanUpgrades()[0], PerLocAcctChanUpgrades()[1]}, "",
                     std::string(kChannelSchemaFile)};
  ASSERT_TRUE(two.Upgrade(*conn));
  auto r = conn->ExecScript(
      "create table new_message_deletion (id blob not null primary key, channel blob not null, "
      "deletion_time integer not null, deletion_account blob not null);"
      "drop table message_deletion;"
      "alter table new_message_deletion rename to message_deletion;");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("vmessage"), std::string::npos) << r.error().Text();
}

TEST_F(ChannelDbTest, BaseDatabaseWithRowsReceivesEveryUpgrade) {
  {
    auto conn = BaseDatabase();
    // The older program inserted full-text rows in an order of its own.
    for (char id : {'a', 'b', 'c'}) {
      ASSERT_TRUE(conn->Exec(
          "insert into message (id, client_creation_time, category, creation_time, deletion_token, "
          "data, channel) values (?, 1, 1, ?, x'01', x'02', ?)",
          {Blob(Id(id)), 100 + id, Blob(Id('c'))}));
    }
    for (char id : {'c', 'a', 'b'}) {
      ASSERT_TRUE(conn->Exec("insert into fts_message (id, text) values (?, ?)",
                             {Blob(Id(id)), Text(std::string("text of ") + id)}));
    }
    ASSERT_TRUE(conn->Exec("insert into fts_message (id, text) values (?, 'orphan')", {Blob(Id('z'))}));
  }
  auto log = LogCapture::Install();
  ASSERT_TRUE(UpgradeChannelDb(path_));
  LogCapture::Uninstall();
  EXPECT_EQ(log->Count("old schema; installing base schema"), 1);
  EXPECT_EQ(log->Count("runUpgrade #3: Message Delete, remove on conflict clause from id and add channel"), 1);

  auto conn = OpenChannel();
  EXPECT_EQ(Count(*conn, "select applied from db_upgrade"), 3);
  for (char id : {'a', 'b', 'c'}) {
    auto row = ReadView(*conn, id);
    ASSERT_TRUE(row) << id << ": " << row.error().Text();
    EXPECT_EQ(row->text, std::string("text of ") + id);
  }
  EXPECT_EQ(Count(*conn, "select count(*) from vmessage"), 3);
  EXPECT_EQ(Count(*conn, "select count(*) from fts_message where fts_message match 'orphan'"), 0);
  // New messages still get matching full-text rows.
  ASSERT_TRUE(InsertMessage(*conn, 'n', 900, "newer"));
  EXPECT_EQ(ReadView(*conn, 'n')->text, "newer");
  // The upgrades' triggers delete through the view both rows, as the schema file's do.
  ASSERT_TRUE(conn->Exec("delete from vmessage where id = ?", {Blob(Id('n'))}));
  EXPECT_EQ(Count(*conn, "select count(*) from message"), 3);
  EXPECT_EQ(Count(*conn, "select count(*) from fts_message"), 3);
  EXPECT_EQ(Count(*conn, "select count(*) from fts_message where fts_message match 'newer'"), 0);
}

// A database past upgrade 1 whose full-text rows do not carry their messages' rowids (written
// by another program) is realigned when it is first attached in a run, as upgrade 1 would:
// retention deletes full-text rows by rowid. An aligned one is left alone.
TEST_F(ChannelDbTest, FullTextRowsAreRealignedWhenFirstAttached) {
  struct Case {
    const char* name;
    std::vector<char> ftsOrder;  // the order in which the full-text rows were written
    bool realigned;
  };
  const Case cases[] = {
      {"aligned", {'a', 'b', 'c'}, false},
      {"written in another order", {'c', 'a', 'b'}, true},
      {"with a row of no message", {'a', 'z', 'b', 'c'}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path_.c_str());
    ASSERT_TRUE(UpgradeChannelDb(path_));
    {
      auto conn = OpenChannel();
      for (char id : {'a', 'b', 'c'}) {
        ASSERT_TRUE(conn->Exec("insert into message (id, client_creation_time, category, creation_time, "
                               "deletion_token, data, channel) values (?, 1, 1, ?, x'01', x'02', ?)",
                               {Blob(Id(id)), 100 + id, Blob(Id('c'))}));
      }
      for (char id : c.ftsOrder) {
        ASSERT_TRUE(conn->Exec("insert into fts_message (id, text) values (?, ?)",
                               {Blob(Id(id)), Text(std::string("word") + id)}));
      }
    }
    auto log = LogCapture::Install();
    ASSERT_TRUE(UpgradeChannelDb(path_));
    LogCapture::Uninstall();
    EXPECT_EQ(log->Count("full-text rows realigned with their messages"), c.realigned ? 1 : 0);

    auto conn = OpenChannel();
    EXPECT_EQ(Count(*conn, "select count(*) from fts_message"), 3);
    EXPECT_EQ(Count(*conn, "select count(*) from message m join fts_message f on f.rowid = m.rowid and f.id = m.id"), 3);
    for (char id : {'a', 'b', 'c'}) {
      auto row = ReadView(*conn, id);
      ASSERT_TRUE(row) << id << ": " << row.error().Text();
      EXPECT_EQ(row->text, std::string("word") + id);
    }
    // Deleting a message's full-text row by the message's rowid takes its own text.
    ASSERT_TRUE(conn->Exec("delete from fts_message where rowid = (select rowid from message where id = ?)",
                           {Blob(Id('a'))}));
    EXPECT_EQ(Count(*conn, "select count(*) from fts_message where fts_message match 'worda'"), 0);
    EXPECT_EQ(Count(*conn, "select count(*) from fts_message where fts_message match 'wordb OR wordc'"), 2);
  }
}

TEST_F(ChannelDbTest, UpgradeThreeKeepsDeletionsOfStoredMessagesWithTheirChannel) {
  {
    auto conn = BaseDatabase();
    SchemaUpgrader two{{PerLocAcctChanUpgrades()[0], PerLocAcctChanUpgrades()[1]}, "",
                       std::string(kChannelSchemaFile)};
    ASSERT_TRUE(two.Upgrade(*conn));
    ASSERT_TRUE(InsertMessage(*conn, 'a', 100, "alpha"));
    ASSERT_TRUE(InsertMessage(*conn, 'b', 200, "beta"));
    // Deletions of upgrade 1's table: one of a stored message, one of a message never stored.
    ASSERT_TRUE(conn->Exec("insert into message_deletion (id, deletion_time, deletion_account) values (?, 7, ?)",
                           {Blob(Id('a')), Blob(Id('d'))}));
    ASSERT_TRUE(conn->Exec("insert into message_deletion (id, deletion_time, deletion_account) values (?, 8, ?)",
                           {Blob(Id('x')), Blob(Id('d'))}));
    auto a = ReadView(*conn, 'a');
    ASSERT_TRUE(a);
    EXPECT_EQ(a->text, "");
  }
  ASSERT_TRUE(UpgradeChannelDb(path_));
  auto conn = OpenChannel();
  EXPECT_EQ(Count(*conn, "select count(*) from message_deletion"), 1);
  Bytes channel;
  uint64_t when = 0;
  ASSERT_TRUE(conn->QueryRow("select channel, deletion_time from message_deletion where id = ?", {Blob(Id('a'))})
                  .Scan({Dest::Blob(&channel), &when}));
  EXPECT_EQ(channel, Id('c'));
  EXPECT_EQ(when, 7u);
  // The re-created trigger empties a message when its deletion arrives.
  ASSERT_TRUE(conn->Exec("insert into message_deletion (id, channel, deletion_time, deletion_account) values (?, ?, 9, ?)",
                         {Blob(Id('b')), Blob(Id('c')), Blob(Id('d'))}));
  auto b = ReadView(*conn, 'b');
  ASSERT_TRUE(b);
  EXPECT_EQ(b->text, "");
  EXPECT_EQ(b->data, "");
  EXPECT_EQ(b->deletion_time, 9u);
  // The id no longer replaces on conflict: a second deletion of one message fails.
  EXPECT_FALSE(conn->Exec("insert into message_deletion (id, channel, deletion_time, deletion_account) values (?, ?, 10, ?)",
                          {Blob(Id('b')), Blob(Id('c')), Blob(Id('d'))}));
}

}  // namespace
}  // namespace quor::dbutil
