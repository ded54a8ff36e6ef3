// The row writer and the generic readers: duplicates, the bookkeeping after an insert, the
// local device rule, reads by id and the newest child.

#include <gtest/gtest.h>

#include <variant>
#include <chrono>
#include <typeinfo>

#include "quorlib/quorerr/no_rows.h"
#include "testing/store/backend_fixture.h"
#include "testing/store/test_rows.h"

namespace quor::client_backend {
namespace {

using namespace testing;

class RowStoreTest : public BackendFixture {
 protected:
  // The next row batch the store sends (it leaves after the commit, on the manager's task).
  std::optional<RowBatch> NextBatch() {
    auto v = queue_->ReceiveUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (!v) return std::nullopt;
    return std::get<RowBatch>(*v);
  }
  void Listen() {
    queue_ = std::make_shared<NotificationQueue>(64);
    backend_->RegisterNotificationChannel(queue_);
  }
  std::shared_ptr<NotificationQueue> queue_;
};

TEST_F(RowStoreTest, StoringTwiceIsSilentAndCountsOnce) {
  Listen();
  auto first = MakeSessionKey(Id(1, 'k'), Id(1, 'c'), 100);
  auto second = MakeSessionKey(Id(1, 'k'), Id(1, 'c'), 900);  // same id, later time
  InWrite([&](WriteTx& tx) {
    auto a = internals().storeRow(tx, first);
    ASSERT_TRUE(a);
    EXPECT_TRUE(*a);
    auto b = internals().storeRow(tx, second);
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_FALSE(*b);
  });
  auto batch = NextBatch();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->rows.size(), 1u);
  EXPECT_EQ(batch->rows[0], first);
  EXPECT_EQ(internals().rowCache().Get(Id(1, 'k')), std::shared_ptr<Row>(first));
  // The newest-child cache was set by the first only (the second was later, but not stored).
  std::lock_guard lock(internals().newestChildren().mu());
  EXPECT_EQ(internals().newestChildren().Get(first->childLookupData()), Id(1, 'k'));
}

TEST_F(RowStoreTest, AFailedInsertOfANewIdIsTheInsertsError) {
  // A retention policy row without author key ring breaks its table's constraints.
  auto policy = std::make_shared<ChannelRetentionPolicyRow>();
  policy->Id = Id(1, 'p');
  policy->Parent = Id(9, 'k');
  InWrite([&](WriteTx& tx) {
    auto r = internals().storeRow(tx, policy);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("constraint failed"), std::string::npos) << r.error().Text();
  });
  EXPECT_EQ(internals().rowCache().Get(Id(1, 'p')), std::nullopt);
}

TEST_F(RowStoreTest, ADeviceEventOfAnotherDeviceLeavesTheLocalDeviceAlone) {
  auto device = [](int n) {
    auto d = std::make_shared<LocalDeviceRow>();
    d->Id = Id(n, 'd');
    d->Name = "device " + std::to_string(n);
    d->Auth_public_key = Id(n, 'p');
    d->Server_hint = Bytes(48, static_cast<char>('0' + n));
    return d;
  };
  Store(device(1));
  InWrite([&](WriteTx& tx) {
    for (int other : {2, 3}) {
      auto r = internals().storeRow(tx, device(other));
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_FALSE(*r) << "device " << other;
    }
    auto own = internals().storeRow(tx, device(1));  // the own device again: a duplicate
    ASSERT_TRUE(own);
    EXPECT_FALSE(*own);
  });
  auto auth = backend_->GetLocalDeviceAuth();
  ASSERT_TRUE(auth) << auth.error().Text();
  EXPECT_EQ(auth->DeviceHashID, Id(1, 'd'));
  EXPECT_EQ(auth->AuthPubKey, Id(1, 'p'));
  EXPECT_EQ(auth->ServerHint, Bytes(48, '1'));
  EXPECT_EQ(backend_->GetLocalDeviceID().value(), Id(1, 'd'));
}

TEST_F(RowStoreTest, ReadsByIdFromCacheOrDatabase) {
  Store(MakeOrg(Id(1, 'o')));
  internals().rowCache().Delete(Id(1, 'o'));

  auto read = internals().getFromTable(std::make_shared<OrgRow>(), Id(1, 'o'));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ((*read)->internals().backend, backend_.get());
  auto again = internals().getFromTable(std::make_shared<OrgRow>(), Id(1, 'o'));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);  // the cached object

  auto missing = internals().getFromTable(std::make_shared<OrgRow>(), Bytes("\x0a\xff", 2));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Event not found: org 0AFF");
  EXPECT_TRUE(quorerr::IsNotFound(missing.error()));
}

TEST_F(RowStoreTest, AHashCachedUnderAnotherTypeIsReadFromTheDatabase) {
  auto log = dbutil::testing::LogCapture::Install();
  const Bytes id = Id(1, 'a');
  Store(MakeAccount(id, "bob"));
  auto local = std::make_shared<LocalAccountRow>();
  local->Id = id;
  Store(local);  // the row cache now holds the local account row under the id

  auto account = backend_->FindAccountRowByHash(id);
  ASSERT_TRUE(account) << account.error().Text();
  EXPECT_EQ((*account)->Email, "bob");
  EXPECT_EQ(log->Count("Warning: Found wrong type for quor::client_backend::AccountRow"), 1);
  // The row read replaced the cache entry.
  EXPECT_EQ(internals().rowCache().Get(id), std::shared_ptr<Row>(*account));

  auto none = backend_->FindOrgRowByHash(id);
  ASSERT_FALSE(none);
  EXPECT_TRUE(quorerr::IsNotFound(none.error()));
  dbutil::testing::LogCapture::Uninstall();
}

TEST_F(RowStoreTest, NewestChildFromCacheOrDatabase) {
  const Bytes channel = Id(1, 'c');
  auto probe = [&] { return MakeSessionKey("", channel, 0); };

  auto none = internals().getLastChildFromTable(probe());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), quorerr::ErrNoRows);  // the shared value itself
  {
    std::lock_guard lock(internals().newestChildren().mu());
    EXPECT_EQ(internals().newestChildren().Len(), 0u);
  }

  Store(MakeSessionKey(Id(1, 'k'), channel, 300));
  Store(MakeSessionKey(Id(2, 'k'), channel, 200));  // stored later but older
  auto cached = internals().getLastChildFromTable(probe());
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)->GetHash(), Id(1, 'k'));

  // From the database (reopened, nothing cached): the greatest rowid wins.
  Open();
  {
    std::lock_guard lock(internals().newestChildren().mu());
    internals().newestChildren().unset(probe()->childLookupData());
  }
  auto read = internals().getLastChildFromTable(probe());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ((*read)->GetHash(), Id(2, 'k'));
}

TEST_F(RowStoreTest, ChannelSchemaAndTableNames) {
  const Bytes channel("\x0a\xff", 2);
  EXPECT_EQ(backend_->channelSchemaName(channel), "channel_" + std::string(kFixtureStorageName) + "_0aff");
  EXPECT_EQ(internals().channelTableName(channel, "message"),
            "channel_" + std::string(kFixtureStorageName) + "_0aff.message");
}

TEST_F(RowStoreTest, ACachedRowOfAnotherStoreEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto foreign = MakeOrg(Id(1, 'o'));
  static ClientBackend* other = reinterpret_cast<ClientBackend*>(0x10);
  foreign->internals().backend = other;
  internals().rowCache().Put(Id(1, 'o'), foreign);
  EXPECT_DEATH((void)backend_->FindOrgRowByHash(Id(1, 'o')), "Wrong backend for");
}

}  // namespace
}  // namespace quor::client_backend
