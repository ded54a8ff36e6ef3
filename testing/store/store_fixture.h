#pragma once

// A transaction manager over a real account database in a temporary directory, for the
// threaded tests. Tests only.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quorapp/client_backend/txmanager/transaction_manager.h"
#include "quorapp/dbutil/dbutil.h"
#include "testing/dbutil/test_support.h"

namespace quor::client_backend::testing {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    dbutil::testing::ConfigureStoreDirs(dir_.path(), QUOR_SCHEMA_DIR);
    auto conn = dbutil::OpenDatabaseConnection(dbutil::AccountDatabaseFileName("0123456789abcdef0123456789abcdef"),
                                               dbutil::PerLocAcctUpgrades(), "", dbutil::kAccountSchemaFile);
    ASSERT_TRUE(conn) << conn.error().Text();
    central_ = std::move(*conn);
    ASSERT_TRUE(central_->ExecScript("create table items (x integer not null)"));
    manager_ = transactionManager::newTransactionManager(*central_, std::move(options_));
  }
  void TearDown() override {
    manager_.reset();
    central_.reset();
  }

  // Rows of `items` as a separate connection sees them: committed rows only.
  int64_t CommittedItems() {
    auto other = dbutil::OpenQuorConnection(central_->Path());
    EXPECT_TRUE(other);
    if (!other) return -1;
    int64_t n = -1;
    EXPECT_TRUE((*other)->QueryRow("select count(*) from items").Scan({&n}));
    return n;
  }

  // The schemas attached to the connection behind `q` (main first).
  static std::vector<std::string> Schemas(dbutil::Queryer& q) {
    std::vector<std::string> names;
    auto rows = q.Query("select name from pragma_database_list order by seq");
    EXPECT_TRUE(rows);
    if (!rows) return names;
    while (rows->Next().value_or(false)) {
      std::string name;
      EXPECT_TRUE(rows->Scan({dbutil::Dest::Text(&name)}));
      names.push_back(name);
    }
    return names;
  }

  dbutil::testing::TempDir dir_;
  TxManagerOptions options_;  // set before SetUp runs to change the manager's parts
  std::unique_ptr<dbutil::Conn> central_;
  std::unique_ptr<transactionManager> manager_;
};

}  // namespace quor::client_backend::testing
