// The local account, sync delta, integration profiles and the directory mark.

#include "quorapp/client_backend/hex_text.h"
#include "quorlib/quorerr/no_rows.h"
#include "testing/store/backend_fixture.h"
#include "testing/store/test_rows.h"

#include <gtest/gtest.h>

#include <functional>

namespace quor::client_backend {
namespace {

using namespace testing;

using LocalAccountTest = BackendFixture;

TEST_F(LocalAccountTest, LocalAccountIsReadOnceAndRemembered) {
  auto none = internals().getLocalAccountId();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), quorerr::ErrNoRows);
  EXPECT_EQ(backend_->GetLocalAccountRow().error(), quorerr::ErrNoRows);

  const Bytes me = Id(1, 'a');
  Store(MakeAccount(me, "me"));
  InWrite([&](WriteTx& tx) {
    ASSERT_TRUE(backend_->StoreLocalAccount(tx, me));
    ASSERT_TRUE(backend_->StoreLocalAccount(tx, me));  // twice: no error, one row
  });
  EXPECT_EQ(internals().getLocalAccountId().value(), me);
  auto row = backend_->GetLocalAccountRow();
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ((*row)->Email, "me");

  ExecBehindTheStore("delete from local_account");
  EXPECT_EQ(internals().getLocalAccountId().value(), me);  // remembered
}

// An id remembered from a write that did not commit is forgotten with the write, whether
// the write was discarded or its COMMIT failed: the store must not go on answering with an
// account that is not stored.
TEST_F(LocalAccountTest, AnIdOfAWriteThatDidNotCommitIsForgotten) {
  const Bytes me = Id(1, 'a');
  Store(MakeAccount(me, "me"));
  // A deferred foreign key is checked by COMMIT only: a row in `commit_guard` fails it.
  InWrite([](WriteTx& tx) {
    ASSERT_TRUE(tx.Exec("create table commit_guard_parent (id integer primary key)"));
    ASSERT_TRUE(
        tx.Exec("create table commit_guard (p integer references commit_guard_parent (id) "
                "deferrable initially deferred)"));
  });
  struct Case {
    const char* name;
    bool closeFails;
    std::function<Result<void>(WriteTx&)> end;  // ends the write without committing it
  };
  const Case cases[] = {
      {"discarded", false,
       [](WriteTx& tx) -> Result<void> {
         QUOR_TRY(tx.Discard());
         return tx.Close();
       }},
      {"its COMMIT failed", true,
       [](WriteTx& tx) -> Result<void> {
         QUOR_TRY(tx.Exec("insert into commit_guard (p) values (1)"));
         return tx.Close();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = backend_->StartWriteTransaction();
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE(backend_->StoreLocalAccount(**tx, me));
    // Asked for inside the write (as storing a message that mentions the account does):
    // the write's own read sees its row, and the id is remembered.
    ASSERT_EQ(internals().getLocalAccountId().value(), me);
    auto ended = c.end(**tx);
    ASSERT_EQ(!ended, c.closeFails) << (ended ? "committed" : ended.error().Text());
    auto after = internals().getLocalAccountId();
    ASSERT_FALSE(after) << "still remembered: " << LowerHex(*after);
    EXPECT_EQ(after.error(), quorerr::ErrNoRows);
    EXPECT_EQ(backend_->GetLocalAccountRow().error(), quorerr::ErrNoRows);
  }
}

TEST_F(LocalAccountTest, NoDevice) {
  EXPECT_EQ(backend_->GetLocalDeviceID().error(), quorerr::ErrNoRows);
  EXPECT_EQ(backend_->GetLocalDeviceAuth().error(), quorerr::ErrNoRows);
}

TEST_F(LocalAccountTest, SyncDeltaKeepsTheLastOne) {
  EXPECT_EQ(backend_->GetSyncDelta().error(), quorerr::ErrNoRows);
  const int64_t before = quortime::CurrentMillisecondsSinceUnix();
  InWrite([&](WriteTx& tx) { ASSERT_TRUE(backend_->SetSyncDelta(tx, "first")); });
  InWrite([&](WriteTx& tx) { ASSERT_TRUE(backend_->SetSyncDelta(tx, "second")); });
  auto delta = backend_->GetSyncDelta();
  ASSERT_TRUE(delta) << delta.error().Text();
  EXPECT_EQ(delta->Delta, "second");
  EXPECT_GE(quortime::MillisecondsSinceUnix(delta->Time), before);

  auto tx = backend_->StartReadTransaction();
  int64_t rows = 0;
  ASSERT_TRUE((*tx)->QueryRow("select count(*) from sync_details").Scan({&rows}));
  ASSERT_TRUE((*tx)->Close());
  EXPECT_EQ(rows, 1);
}

TEST_F(LocalAccountTest, IntegrationProfilesAreReplaced) {
  types::IntegrationProfile p{Id(1, 'p'), "one", 1, 2};
  InWrite([&](WriteTx& tx) {
    ASSERT_TRUE(backend_->StoreIntegrationProfile(tx, p));
    p.Content = "two";
    ASSERT_TRUE(backend_->StoreIntegrationProfile(tx, p));
    auto bad = backend_->StoreIntegrationProfile(tx, {Bytes("\xab\x01", 2), "x", 0, 0});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Text().starts_with("error inserting integration profile (id=ab01): "))
        << bad.error().Text();
  });
  auto tx = backend_->StartReadTransaction();
  Bytes content;
  int64_t rows = 0;
  ASSERT_TRUE((*tx)
                  ->QueryRow("select count(*), content from integration_profile")
                  .Scan({&rows, dbutil::Dest::Blob(&content)}));
  ASSERT_TRUE((*tx)->Close());
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(content, "two");
}

TEST_F(LocalAccountTest, DirectoryMark) {
  auto expectUnlinked = [&] {
    auto r = backend_->GetLDAPed();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Error getting ldaped: sql: no rows in result set");
    EXPECT_TRUE(quorerr::IsNotFound(r.error()));
  };
  expectUnlinked();
  InWrite([&](WriteTx& tx) {
    ASSERT_TRUE(backend_->MarkLDAPed(tx, true));
    ASSERT_TRUE(backend_->MarkLDAPed(tx, true));  // the long poll repeats the mark
  });
  EXPECT_TRUE(backend_->GetLDAPed().value());
  InWrite([&](WriteTx& tx) { ASSERT_TRUE(backend_->MarkLDAPed(tx, false)); });
  expectUnlinked();
}

}  // namespace
}  // namespace quor::client_backend
