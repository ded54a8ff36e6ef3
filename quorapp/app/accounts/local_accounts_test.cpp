// Local account discovery over account databases written directly with the account schema.

#include "quorapp/app/accounts/local_accounts.h"

#include "quorapp/dbutil/dbutil.h"
#include "quorapp/dbutil/sqlite.h"
#include "quorlib/config/config.h"
#include "testing/dbutil/test_support.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quor::quorapp {
namespace {

namespace fs = std::filesystem;

// Checks account discovery over real database files in a temporary directory. SetUp points the
// stores at that directory; a test then fills it or changes the setting, calls
// setupEnumerateLocalAccounts and compares what comes back. MakeDb writes the rows that the scan
// asks for, and its last two parameters let a test add a user name or leave out the mark. Path
// gives the full name of a file that a test renames or writes by hand once the databases exist.
class LocalAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override { dbutil::testing::ConfigureStoreDirs(dir_.path(), QUOR_SCHEMA_DIR); }

  // An account database for `storage`: server `host`, account `email`, optionally its own
  // "username" profile item, and (with `mark`) the local-account mark.
  void MakeDb(const std::string& storage, const std::string& email, const std::string& host,
              std::optional<std::string> username = std::nullopt, bool mark = true) {
    auto conn = dbutil::OpenDatabaseConnection(dbutil::AccountDatabaseFileName(storage),
                                               dbutil::PerLocAcctUpgrades(), "",
                                               dbutil::kAccountSchemaFile);
    // A failed ASSERT in this helper returns from MakeDb alone: the test is marked as failed but
    // its body goes on.
    ASSERT_TRUE(conn) << conn.error().Text();
    // The account id is the e-mail's first letter 32 times, so "alice" gives 32 bytes of 'a'. Both
    // "alice" databases therefore hold the same account id.
    const Bytes server(32, 's'), account(32, static_cast<char>(email[0]));
    // The account row below names this row as its parent, and `host` is what ends up as the server
    // half of the identifier.
    ASSERT_TRUE((*conn)->Exec(
        "insert into server (id, name, hostname, port, api_root) values (?, ?, ?, ?, ?)",
        {dbutil::Blob(server), dbutil::Text("server"), dbutil::Text(host), 443,
         dbutil::Text("quor/api/1.0")}));
    ASSERT_TRUE((*conn)->Exec(
        "insert into account (id, parent, email, client_creation_time, creation_time) "
        "values (?, ?, ?, 1, 1)",
        {dbutil::Blob(account), dbutil::Blob(server), dbutil::Text(email)}));
    if (username) {
      // The author is the account itself, which is what makes this its own "username" item and
      // lets it win over the e-mail.
      ASSERT_TRUE((*conn)->Exec(
          "insert into profile_items (id, creation_time, item, content, author) "
          "values (?, 2, 'username', ?, ?)",
          {dbutil::Blob(Bytes(32, 'p')), dbutil::Blob(*username), dbutil::Blob(account)}));
    }
    if (mark) {
      ASSERT_TRUE((*conn)->Exec("insert into local_account (id) values (?)",
                                {dbutil::Blob(account)}));
    }
  }

  std::string Path(const std::string& file) { return dir_.path() + "/" + file; }

  dbutil::testing::TempDir dir_;
};

TEST_F(LocalAccountsTest, MissingDirectoryIsNoAccounts) {
  // Replaces the directory from SetUp with a path that nothing creates.
  config::Set("QuorLocalDatabaseDir", "", dir_.path() + "/not-there");
  auto accounts = setupEnumerateLocalAccounts();
  ASSERT_TRUE(accounts) << accounts.error().Text();
  EXPECT_TRUE(accounts->empty());
}

TEST_F(LocalAccountsTest, EmptySettingFails) {
  config::Set("QuorLocalDatabaseDir", "", "");
  auto accounts = setupEnumerateLocalAccounts();
  ASSERT_FALSE(accounts);
  EXPECT_EQ(accounts.error().Text(), "no QuorLocalDatabaseDir specified");
}

TEST_F(LocalAccountsTest, WhichFilesAreAccountsAndWhatTheyAre) {
  MakeDb("0a", "alice", "h1");
  MakeDb("0b", "ghost", "h1", std::nullopt, /*mark=*/false);  // never got its mark
  MakeDb("0c", "alice", "h1");                                  // same identifier, later name
  MakeDb("0d", "carol", "h2", "caroline");                      // renamed
  MakeDb("0e", "upper", "h1");
  // The database inside stays valid and marked; only the capital E, outside 0-9 a-f, keeps it out
  // of the result.
  fs::rename(Path("account_0e.sqlite"), Path("account_0E.sqlite"));
  MakeDb("0f", "backup", "h1");
  fs::rename(Path("account_0f.sqlite"), Path("account_0f.sqlite.bak"));
  // These bytes lack SQLite's file header, so the name passes the filter and the failure comes
  // from reading the file.
  std::ofstream(Path("account_10.sqlite")) << std::string(4096, 'x');  // damaged
  MakeDb("11", "after", "h3");                                          // after the damage
  // The name needs at least one digit between "account_" and ".sqlite", so this file is not even
  // opened and adds nothing to `unreadable`.
  std::ofstream(Path("account_.sqlite")) << "";
  std::ofstream(Path("notes.txt")) << "not a database";

  // Installed after the databases are made, so that only lines logged from here on are counted.
  testing::LogCapture log(testing::CaptureSink::Form::kBody);
  std::vector<UnreadableAccountDatabase> unreadable;
  auto accounts = setupEnumerateLocalAccounts(&unreadable);
  ASSERT_TRUE(accounts) << accounts.error().Text();
  const LocalAccountMap want = {
      {{"alice", "h1"}, "0c"},
      {{"caroline", "h2"}, "0d"},
      {{"after", "h3"}, "11"},
  };
  EXPECT_EQ(*accounts, want);
  EXPECT_EQ(log.sink().Count("error: setupEnumerateLocalAccounts: skipping account_10.sqlite: "), 1);
  // Exactly one entry also shows that the unmarked database and the files with other names do not
  // count as unreadable.
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].file, "account_10.sqlite");
  EXPECT_NE(unreadable[0].error.Text().find("file is not a database"), std::string::npos)
      << unreadable[0].error.Text();
}

}  // namespace
}  // namespace quor::quorapp
