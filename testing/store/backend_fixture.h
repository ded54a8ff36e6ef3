#pragma once

// A store (ClientBackend) over a fresh account database in a temporary directory, for
// tests. Tests only. The fixture reaches the store's inside (client_backend_internal.h), as
// the store's own tests do.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/client_backend_internal.h"
#include "quorapp/dbutil/dbutil.h"
#include "quorapp/storage/storage.h"
#include "testing/dbutil/test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quor::client_backend::testing {

// The storage name of the fixture's store.
inline constexpr std::string_view kFixtureStorageName = "0123456789abcdef0123456789abcdef";

class BackendFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    dbutil::testing::ConfigureStoreDirs(dir_.path(), QUOR_SCHEMA_DIR);
    Open();
  }
  void TearDown() override { backend_.reset(); }

  // (Re)opens the store of kFixtureStorageName, with `secrets_` as its secret storage.
  void Open() {
    backend_.reset();
    auto b = ClientBackend::New(kFixtureStorageName, secrets_);
    ASSERT_TRUE(b) << b.error().Text();
    backend_ = std::move(*b);
  }

  // The inside of the fixture's store.
  BackendInternals internals() { return BackendInternals(*backend_); }

  // Runs `body` inside one write of the store and commits it.
  template <class F>
  void InWrite(F&& body) {
    auto tx = backend_->StartWriteTransaction();
    ASSERT_TRUE(tx) << tx.error().Text();
    body(**tx);
    auto closed = (*tx)->Close();
    ASSERT_TRUE(closed) << closed.error().Text();
  }

  // Runs `body` inside one write that has the channel's database attached, and commits it.
  template <class F>
  void InChannelWrite(BytesView channel, F&& body) {
    auto tx = backend_->StartWriteTransactionForChannel(backend_->channelSchemaName(channel));
    ASSERT_TRUE(tx) << tx.error().Text();
    body(**tx);
    auto closed = (*tx)->Close();
    ASSERT_TRUE(closed) << closed.error().Text();
  }

  // Runs `sql` on a connection of its own to the store's account database: a change the
  // store does not see, which its caches do not follow (a later answer of a look-up that
  // still holds the row came from a cache).
  void ExecBehindTheStore(const std::string& sql) {
    auto path = dbutil::DatabaseFilePath(dbutil::AccountDatabaseFileName(kFixtureStorageName));
    ASSERT_TRUE(path) << path.error().Text();
    auto conn = dbutil::Conn::Open(*path);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto done = (*conn)->Exec(sql);
    ASSERT_TRUE(done) << done.error().Text();
  }

  // Stores `row` in a write of its own (of its channel when it is a message) and expects it
  // stored.
  void Store(std::shared_ptr<Row> row) {
    auto body = [&](WriteTx& tx) {
      auto stored = internals().storeRow(tx, row);
      ASSERT_TRUE(stored) << stored.error().Text();
      EXPECT_TRUE(*stored);
    };
    if (auto* m = dynamic_cast<MessageRow*>(row.get())) {
      InChannelWrite(m->Channel, body);
    } else {
      InWrite(body);
    }
  }

  dbutil::testing::TempDir dir_;
  std::shared_ptr<storage::AccountSecretStorage> secrets_;  // set before SetUp to give one
  std::shared_ptr<ClientBackend> backend_;
};

}  // namespace quor::client_backend::testing
