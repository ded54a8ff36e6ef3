// Account databases as earlier programs left them reach what the account schema file makes,
// without a new upgrade number: here, the index of retention policies by parent, which
// account upgrade 5 of earlier versions did not make.

#include "quorapp/dbutil/dbutil.h"
#include "testing/dbutil/test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quor::dbutil {
namespace {

std::string ReadSchemaFile(const char* name) {
  std::ifstream in(std::string(QUOR_SCHEMA_DIR) + "/" + name);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

constexpr std::string_view kStorageName = "0123456789abcdef0123456789abcdef";

TEST(AccountDbTest, EveryWayToTheCurrentSchemaHasThePolicyIndexByParent) {
  struct Case {
    const char* name;
    std::string setup;  // what an earlier program left; empty for a new file
  };
  const std::string base = ReadSchemaFile("base_per_local_account.sql");
  const Case cases[] = {
      {"new file", ""},
      {"made before the upgrades", base + "drop table db_upgrade;"},
      {"at account upgrade 4", base + "replace into db_upgrade (applied) values (4);"},
      {"upgraded by an earlier version", ReadSchemaFile("per_local_account.sql") +
                                             "replace into db_upgrade (applied) values (6);"
                                             "drop index channel_retention_policy_event_parent;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    if (!c.setup.empty()) {
      auto old = Conn::Open(dir.Join(AccountDatabaseFileName(kStorageName)));
      ASSERT_TRUE(old) << old.error().Text();
      ASSERT_TRUE((*old)->ExecScript(c.setup));
    }
    for (int open = 0; open < 2; ++open) {  // and again: the repair is idempotent
      auto conn = OpenDatabaseConnection(AccountDatabaseFileName(kStorageName),
                                         PerLocAcctUpgrades(), "", kAccountSchemaFile);
      ASSERT_TRUE(conn) << conn.error().Text();
      int64_t applied = -1;
      ASSERT_TRUE((*conn)->QueryRow("select applied from db_upgrade").Scan({&applied}));
      EXPECT_EQ(applied, 6) << "the upgrade number stays";
      std::string plan;
      auto rows = (*conn)->Query(
          "explain query plan select id from channel_retention_policy_event where parent = ?",
          {Blob(Bytes(32, 'k'))});
      ASSERT_TRUE(rows) << rows.error().Text();
      while (rows->Next().value_or(false)) {
        int64_t id = 0, parent = 0, unused = 0;
        std::string detail;
        ASSERT_TRUE(rows->Scan({&id, &parent, &unused, Dest::Text(&detail)}));
        plan += detail + ";";
      }
      EXPECT_NE(plan.find("USING INDEX channel_retention_policy_event_parent"), std::string::npos)
          << plan;
    }
  }
}

}  // namespace
}  // namespace quor::dbutil
