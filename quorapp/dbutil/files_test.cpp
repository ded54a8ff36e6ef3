/*
 * Exercises path building, name reservation and the opening of account databases against real
 * files in a temporary directory. Databases of different ages are prepared through plain
 * Conn::Open or a shortened upgrade list, then opened the way the store does it. The tests judge
 * the outcome by the count in db_upgrade, the tables present, file modes and the number of
 * matching log lines. The fixture sets the directories and the fsync variable before each test,
 * and some tests then replace a configuration key to provoke a failure.
 */
#include "quorapp/dbutil/dbutil.h"
#include "testing/dbutil/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>

namespace quor::dbutil {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Masks off the file type bits, so that the result compares directly with octal modes such as
// 0700.
mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The count stays -1 when the read fails, which matches no version a test expects.
int64_t AppliedVersion(Conn& conn) {
  int64_t n = -1;
  auto r = conn.QueryRow("select applied from db_upgrade").Scan({&n});
  EXPECT_TRUE(r) << r.error().Text();
  return n;
}

// A failing step ends the loop just as the last row does, so a read error shows up as missing
// names in the caller's checks.
std::vector<std::string> Tables(Conn& conn) {
  std::vector<std::string> out;
  auto rows = conn.Query("select name from sqlite_master where type = 'table' order by name");
  EXPECT_TRUE(rows);
  while (rows && rows->Next().value_or(false)) {
    std::string name;
    EXPECT_TRUE(rows->Scan({Dest::Text(&name)}));
    out.push_back(name);
  }
  return out;
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class StoreFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store directory is two levels below the temporary one, so that the creation of missing
    // parents is exercised too. The fsync variable is set to something other than "1", which
    // selects the write-ahead log that the check of the "-wal" file depends on.
    testing::ConfigureStoreDirs(dir_.Join("db/nested"), QUOR_SCHEMA_DIR);
    ::setenv("QUORAPP_SKIP_FSYNC", "0", 1);
  }
  void TearDown() override { ::unsetenv("QUORAPP_SKIP_FSYNC"); }

  // A shorter upgrade list stops the database at an older version: the first four entries give a
  // database whose count is 4.
  Result<std::unique_ptr<Conn>> OpenAccount(
      std::string_view storage_name,
      const std::vector<SchemaUpgrade>& upgrades = PerLocAcctUpgrades()) {
    return OpenDatabaseConnection(AccountDatabaseFileName(storage_name), upgrades, "",
                                  kAccountSchemaFile);
  }

  // OpenAccount with the log lines of the opening kept in log_.
  Result<std::unique_ptr<Conn>> OpenAccountLogged(std::string_view storage_name) {
    log_ = LogCapture::Install();
    auto conn = OpenAccount(storage_name);
    // Capture ends before the connection is returned, so the counts in log_ cover this one opening
    // and nothing a test does afterwards.
    LogCapture::Uninstall();
    return conn;
  }

  TempDir dir_;
  std::shared_ptr<LogCapture> log_;
};

TEST_F(StoreFilesTest, DatabaseFilePathMakesAnOwnerOnlyDirectory) {
  auto path = DatabaseFilePath("x.sqlite");
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, dir_.Join("db/nested/x.sqlite"));
  EXPECT_EQ(Mode(dir_.Join("db")), 0700u);
  EXPECT_EQ(Mode(dir_.Join("db/nested")), 0700u);

  // The key is set but empty, which is an ordinary error; an unset key would end the process.
  config::Set("QuorLocalDatabaseDir", "", "");
  auto empty = DatabaseFilePath("x.sqlite");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "no QuorLocalDatabaseDir specified");

  std::string file = dir_.Join("plain-file");
  ASSERT_TRUE(Conn::Open(file));  // a file where the directory should be
  // stat succeeds on the plain file, so MakeDirs answers from the file type and never tries mkdir.
  config::Set("QuorLocalDatabaseDir", "", file);
  auto blocked = DatabaseFilePath("x.sqlite");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Text(), "unable to create " + file);
}

TEST_F(StoreFilesTest, Names) {
  // Each channel id byte becomes two digits with its leading zero kept: 01 ab ff gives "01abff".
  EXPECT_EQ(AccountDatabaseFileName("0123abcd"), "account_0123abcd.sqlite");
  EXPECT_EQ(ChannelSchemaName("0123abcd", std::string("\x01\xab\xff", 3)),
            "channel_0123abcd_01abff");
}

// The empty file that reserves a name is an empty database: it gets the current schema.
TEST_F(StoreFilesTest, ReservedNameOpensWithTheCurrentSchema) {
  auto name = FindStorageName();
  ASSERT_TRUE(name) << name.error().Text();
  // Sixteen random bytes give 32 hex digits.
  EXPECT_TRUE(std::regex_match(*name, std::regex("^[0-9a-f]{32}$"))) << *name;
  std::string path = dir_.Join("db/nested/" + AccountDatabaseFileName(*name));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_TRUE(
      std::regex_match(AccountDatabaseFileName(*name), std::regex("^account_([a-f0-9]+).sqlite$")));
  auto other = FindStorageName();
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *name);

  auto conn = OpenAccountLogged(*name);
  auto& log = log_;
  ASSERT_TRUE(conn) << conn.error().Text();
  // The count is 6 although no upgrade ran: the current schema arrives with its count already
  // equal to the number of account upgrades. A new upgrade therefore has to change the schema file
  // and the numbers expected here together.
  EXPECT_EQ(AppliedVersion(**conn), 6);
  EXPECT_EQ(log->Count("database is empty; installing current"), 1);
  EXPECT_EQ(log->Count("runUpgrade"), 0);
  auto tables = Tables(**conn);
  for (const char* t : {"account",
                        "account_keyring",
                        "attachment",
                        "attachment_upload_queue",
                        "attachment_download_queue",
                        "channel",
                        "channel_hwm",
                        "channel_member_event",
                        "channel_name",
                        "channel_retention_policy_event",
                        "channel_session_key",
                        "channel_session_key_share",
                        "integration_profile",
                        "local_account",
                        "local_device",
                        "org",
                        "org_join_request",
                        "org_member_event",
                        "peer_keyring_verification",
                        "profile_items",
                        "server",
                        "sync_details",
                        "ldaped",
                        "encrypted_secrets",
                        "org_preferences",
                        "account_preferences",
                        "channel_retention",
                        "db_upgrade"}) {
    EXPECT_TRUE(Contains(tables, t)) << t;
  }
  // The base schema has this table and the upgrades remove it, so a fresh install must lack it as
  // well.
  EXPECT_FALSE(Contains(tables, "channel_retention_policy"));
  // Write-ahead log files copy the database file's owner-only mode.
  EXPECT_EQ(Mode(path + "-wal"), 0600u);
  // A second open finds everything applied.
  conn->reset();
  auto again = OpenAccount(*name);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(AppliedVersion(**again), 6);
}

TEST_F(StoreFilesTest, StorageNameGivesUpAfterTenFailures) {
  std::string file = dir_.Join("plain-file");
  // The temporary connection closes at the end of the statement and leaves behind the regular file
  // that Conn::Open created.
  ASSERT_TRUE(Conn::Open(file));
  // With a file in place of the directory, no random name can succeed, so all ten tries fail
  // without needing a name collision.
  config::Set("QuorLocalDatabaseDir", "", file);
  auto name = FindStorageName();
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Text(), "Couldn't find unused storage name");
}

TEST_F(StoreFilesTest, OpenReportsUpgradeFailures) {
  TempDir no_schema;
  config::Set("QuorLocalSchemaDir", "", no_schema.path());
  // The database is new, so the upgrader wants the current schema file, which the empty directory
  // does not have.
  auto conn = OpenAccount("00");
  ASSERT_FALSE(conn);
  // rfind with position 0 matches at the start of the text alone; the cause that follows is left
  // open.
  EXPECT_EQ(conn.error().Text().rfind("unable to upgrade schema: ", 0), 0u) << conn.error().Text();
}

TEST_F(StoreFilesTest, InMemoryDatabaseHasItsSchemaOnItsConnection) {
  auto conn = OpenInMemoryDatabaseConnection(PerLocAcctUpgrades(), "", kAccountSchemaFile);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(AppliedVersion(**conn), 6);
  EXPECT_TRUE(Contains(Tables(**conn), "org_member_event"));
}

TEST_F(StoreFilesTest, AccountAtUpgradeFourRunsOnlyTheLaterUpgrades) {
  const auto& all = PerLocAcctUpgrades();
  std::vector<SchemaUpgrade> first_four(all.begin(), all.begin() + 4);
  {
    // A database from before the upgrade mechanism, brought to upgrade 4.
    auto path = DatabaseFilePath(AccountDatabaseFileName("04"));
    ASSERT_TRUE(path);
    // Conn::Open applies no schema, so the file holds just what the test puts in it. The
    // connection closes at the end of the block, before the store opens the file.
    auto raw = Conn::Open(*path);
    ASSERT_TRUE(raw);
    // One table is enough to make the database non-empty while db_upgrade is missing. The next
    // open therefore installs the base schema and runs upgrades 1 to 4.
    ASSERT_TRUE(
        (*raw)->Exec("create table account (id blob not null primary key, parent blob, "
                     "email text not null, client_creation_time integer not null, "
                     "client_token blob, server_hint blob, creation_time integer not null)"));
  }
  auto at4 = OpenAccount("04", first_four);
  ASSERT_TRUE(at4) << at4.error().Text();
  EXPECT_EQ(AppliedVersion(**at4), 4);
  EXPECT_FALSE(Contains(Tables(**at4), "channel_retention"));
  at4->reset();

  auto conn = OpenAccountLogged("04");
  auto& log = log_;
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(AppliedVersion(**conn), 6);
  EXPECT_EQ(log->Count("info: SchemaUpgrader: 6 total upgrades; 4 are already applied"), 1);
  // Six upgrades less the four applied leaves two, numbers 5 and 6; the two checks below pin which
  // ones ran.
  EXPECT_EQ(log->Count("runUpgrade #"), 2);
  EXPECT_EQ(log->Count("runUpgrade #5: create new channel_retention_policy_event"), 1);
  EXPECT_EQ(log->Count("runUpgrade #6: create new channel_retention"), 1);
  EXPECT_TRUE(Contains(Tables(**conn), "channel_retention"));
}

// A database made from the base schema, holding rows, receives every upgrade.
TEST_F(StoreFilesTest, BaseAccountWithRowsReceivesEveryUpgrade) {
  {
    auto path = DatabaseFilePath(AccountDatabaseFileName("b0"));
    ASSERT_TRUE(path);
    auto raw = Conn::Open(*path);
    ASSERT_TRUE(raw);
    std::ifstream in(std::string(QUOR_SCHEMA_DIR) + "/base_per_local_account.sql");
    std::string base((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE((*raw)->ExecScript(base));
    // The older program knew no db_upgrade table.
    ASSERT_TRUE((*raw)->Exec("drop table db_upgrade"));
    ASSERT_TRUE((*raw)->Exec(
        "insert into account (id, parent, email, client_creation_time, client_token, server_hint, "
        "creation_time) values (?, ?, ?, ?, ?, ?, ?)",
        {Blob(std::string(32, 'a')), Blob(std::string(32, 's')), Text("ann"), 11, Blob(""),
         Blob("hint"), 12}));
    // This row sits in a table that the upgrades remove, so the removal is tried on a table with
    // content.
    ASSERT_TRUE(
        (*raw)->Exec("insert into channel_retention_policy (id, channel, max_days, "
                     "max_messages) values (x'01', x'02', 3, 4)"));
  }
  auto conn = OpenAccountLogged("b0");
  auto& log = log_;
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(AppliedVersion(**conn), 6);
  EXPECT_EQ(log->Count("old schema; installing base schema"), 1);
  // Without db_upgrade nothing counts as applied, so all six run, unlike the two in the test
  // above.
  EXPECT_EQ(log->Count("runUpgrade #"), 6);
  std::string email;
  uint64_t created = 0;
  ASSERT_TRUE((*conn)
                  ->QueryRow("select email, creation_time from account")
                  .Scan({Dest::Text(&email), &created}));
  // The account row was written before any upgrade, so these values show that the upgrades kept
  // existing data.
  EXPECT_EQ(email, "ann");
  EXPECT_EQ(created, 12u);
  auto tables = Tables(**conn);
  EXPECT_FALSE(Contains(tables, "channel_retention_policy"));
  for (const char* t : {"org_preferences", "account_preferences", "integration_profile",
                        "channel_retention_policy_event", "channel_retention"}) {
    EXPECT_TRUE(Contains(tables, t)) << t;
  }
}

}  // namespace
}  // namespace quor::dbutil
