// WriteTx::Discard: what the write stored before it is gone from the database, from the
// look-ups, the caches and the row batch; what it stores after it commits as usual.

#include "quorlib/quorerr/no_rows.h"
#include "testing/store/backend_fixture.h"
#include "testing/store/test_rows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <variant>

namespace quor::client_backend {
namespace {

using namespace testing;

class DiscardTest : public BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    queue_ = std::make_shared<NotificationQueue>(64);
    backend_->RegisterNotificationChannel(queue_);
  }
  int64_t Count(const std::string& table) {
    int64_t n = -1;
    auto tx = backend_->StartReadTransaction();
    EXPECT_TRUE(tx);
    EXPECT_TRUE((*tx)->QueryRow("select count(*) from " + table).Scan({&n}));
    (void)(*tx)->Close();
    return n;
  }
  std::shared_ptr<NotificationQueue> queue_;
};

TEST_F(DiscardTest, RowsBeforeTheDiscardAreGoneAndRowsAfterItCommit) {
  const Bytes gone = Id(1, 'a'), kept = Id(2, 'a');
  auto gone_ring = MakeKeyRing(Id(1, 'r'), gone, 100);
  auto key = MakeSessionKey(Id(1, 'k'), Id(1, 'c'), 100);

  auto tx = backend_->StartWriteTransaction();
  ASSERT_TRUE(tx) << tx.error().Text();
  WriteTx& w = **tx;
  for (std::shared_ptr<Row> row : std::vector<std::shared_ptr<Row>>{MakeAccount(gone), gone_ring, key}) {
    auto stored = internals().storeRow(w, row);
    ASSERT_TRUE(stored && *stored);
  }
  ASSERT_TRUE(backend_->StoreLocalAccount(w, gone));
  // Fill every cache from inside the write: the row, its at-time list, the newest child
  // and the local account id.
  ASSERT_TRUE(backend_->FindAccountByHash(gone));
  auto account_row = std::dynamic_pointer_cast<AccountRow>(*internals().rowCache().Get(gone));
  ASSERT_TRUE(account_row);
  ASSERT_TRUE(backend_->AccountKeyRingRowAtTime(*account_row, 200));
  ASSERT_TRUE(internals().getLocalAccountId());
  ASSERT_GT(internals().atTimeCache().Len(), 0u);

  ASSERT_TRUE(w.Discard());

  // Look-ups inside the write refill from the database, which no longer holds the rows.
  auto account = backend_->FindAccountByHash(gone);
  ASSERT_FALSE(account);
  EXPECT_TRUE(quorerr::IsNotFound(account.error())) << account.error().Text();
  EXPECT_FALSE(internals().getLocalAccountId());
  EXPECT_FALSE(backend_->AccountKeyRingRowAtTime(*account_row, 200));
  {
    std::lock_guard lock(internals().newestChildren().mu());
    EXPECT_EQ(internals().newestChildren().Get(key->childLookupData()), std::nullopt);
  }

  auto after = internals().storeRow(w, MakeAccount(kept, "bob"));
  ASSERT_TRUE(after && *after);
  ASSERT_TRUE(w.Close());

  // The batch holds only the row stored after the discard.
  auto v = queue_->ReceiveUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(v);
  const RowBatch& batch = std::get<RowBatch>(*v);
  ASSERT_EQ(batch.rows.size(), 1u);
  EXPECT_EQ(batch.rows[0]->GetHash(), kept);
  EXPECT_EQ(queue_->size(), 0u);

  EXPECT_EQ(Count("account"), 1);
  EXPECT_EQ(Count("account_keyring"), 0);
  EXPECT_EQ(Count("local_account"), 0);
  EXPECT_TRUE(backend_->FindAccountByHash(kept));
  EXPECT_FALSE(backend_->FindAccountByHash(gone));
}

TEST_F(DiscardTest, AClosedWriteCannotBeDiscarded) {
  auto tx = backend_->StartWriteTransaction();
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Close());
  auto r = (*tx)->Discard();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "WriteTx.Discard() Transaction was not open");
}

}  // namespace
}  // namespace quor::client_backend
