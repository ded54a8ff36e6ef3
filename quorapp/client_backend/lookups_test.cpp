// Lookups by hash (every row kind), as record views, and by relation.

#include "quorapp/client_backend/hex_text.h"
#include "quorlib/quorerr/no_rows.h"
#include "testing/store/backend_fixture.h"
#include "testing/store/test_rows.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

namespace quor::client_backend {
namespace {

using namespace testing;

const Bytes kChannel = Id(5, 'c');

struct LookupCase {
  std::string name;
  std::string table;
  std::function<std::shared_ptr<Row>(BytesView id)> make;
  std::function<Result<std::shared_ptr<Row>>(ClientBackend&, BytesView id)> find;
};

template <class T, class F>
LookupCase Case(std::string table, F find) {
  return {table, table,
          [](BytesView id) {
            auto r = std::make_shared<T>();
            r->Id = Bytes(id);
            return std::static_pointer_cast<Row>(r);
          },
          [find](ClientBackend& b, BytesView id) -> Result<std::shared_ptr<Row>> {
            auto r = (b.*find)(id);
            if (!r) return Fail(r.error());
            return std::shared_ptr<Row>(*r);
          }};
}

std::vector<LookupCase> Cases() {
  using B = ClientBackend;
  std::vector<LookupCase> cases{
      Case<AccountRow>("account", &B::FindAccountRowByHash),
      Case<AccountKeyRingRow>("account_keyring", &B::FindAccountKeyRingRowByHash),
      Case<ServerRow>("server", &B::FindServerRowByHash),
      Case<OrgRow>("org", &B::FindOrgRowByHash),
      Case<OrgMemberEventRow>("org_member_event", &B::FindOrgMemberEventRowByHash),
      Case<ChannelRow>("channel", &B::FindChannelRowByHash),
      Case<ChannelMemberEventRow>("channel_member_event", &B::FindChannelMemberEventRowByHash),
      Case<ChannelSessionKeyRow>("channel_session_key", &B::FindChannelSessionKeyRowByHash),
      Case<AttachmentRow>("attachment", &B::FindAttachmentRowByHash),
      Case<ProfileRow>("profile_items", &B::FindProfileRowByHash),
  };
  cases.push_back(
      {"vmessage",
       "channel_" + std::string(kFixtureStorageName) + "_" + LowerHex(kChannel) + ".vmessage",
       [](BytesView id) -> std::shared_ptr<Row> { return MakeMessage(kChannel, id, 1); },
       [](ClientBackend& b, BytesView id) -> Result<std::shared_ptr<Row>> {
         auto r = b.FindMessageRowByHash(id, kChannel);
         if (!r) return Fail(r.error());
         return std::shared_ptr<Row>(*r);
       }});
  return cases;
}

class LookupsTest : public BackendFixture {
 protected:
  // Removes the rows of `table` (which may end in a where clause) through the store's own
  // connection, in autocommit mode.
  void DeleteFromDatabase(const std::string& table) {
    auto tx = backend_->StartBlockingTransaction();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("delete from " + table));
    ASSERT_TRUE((*tx)->Close());
  }
};

TEST_F(LookupsTest, EveryRowKindIsFoundByHashOnceFromTheDatabase) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Bytes id = Id(1, 'x');
    auto missing = c.find(*backend_, id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(),
              "getFromTable failed: Event not found: " + c.table + " " + UpperHex(id));
    EXPECT_TRUE(quorerr::IsNotFound(missing.error()));

    Store(c.make(id));
    internals().rowCache().Delete(rowCacheKey(*c.make(id), id));
    auto first = c.find(*backend_, id);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ((*first)->GetHash(), id);
    EXPECT_EQ((*first)->internals().backend, backend_.get());

    // Gone behind the store's back: a later answer came from the cache.
    if (c.name != "vmessage") ExecBehindTheStore("delete from " + c.table);
    auto second = c.find(*backend_, id);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);  // the same object, not read again
  }
}

// Inside a batch, a row found again is the object found before, until the row cache
// changes; a failed lookup is not kept, so a row the batch stores later is found.
TEST_F(LookupsTest, ABatchKeepsItsAnswersUntilTheRowCacheChanges) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Bytes id = Id(2, 'y');
    BatchLookups batch(*backend_);
    ASSERT_FALSE(c.find(*backend_, id));
    Store(c.make(id));
    auto first = c.find(*backend_, id);
    ASSERT_TRUE(first) << first.error().Text();
    auto again = c.find(*backend_, id);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);

    // Dropped from the row cache (as the rows of an undone write are): read again.
    internals().rowCache().Delete(rowCacheKey(*c.make(id), id));
    internals().rowCacheChanged();
    auto reread = c.find(*backend_, id);
    ASSERT_TRUE(reread) << reread.error().Text();
    EXPECT_NE(*reread, *first);
    EXPECT_EQ((*reread)->GetHash(), id);
  }
}

// Inside a batch the newest message of a channel is kept and follows the batch's own
// messages; whatever else changes the newest-child or the row cache (an entry removed, rows
// of an undone write forgotten) ends the kept answer. At every step the batch answers as a
// lookup without a batch (on another task) does, asked after it.
TEST_F(LookupsTest, ABatchsNewestMessageFollowsItsOwnMessagesAndNothingElse) {
  ChannelRow channel;
  channel.Id = kChannel;
  constexpr uint16_t kCategory = 1;
  auto unbatched = [&] {
    return std::async(std::launch::async, [&] {
             return backend_->LastMessageRow(channel, kCategory);
           }).get();
  };
  auto expectNewest = [&](BytesView id, const std::shared_ptr<MessageRow>& same = nullptr) {
    auto batched = backend_->LastMessageRow(channel, kCategory);
    auto plain = unbatched();
    ASSERT_TRUE(batched) << batched.error().Text();
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ((*batched)->Id, Bytes(id));
    EXPECT_EQ((*plain)->Id, Bytes(id));
    if (same) EXPECT_EQ(*batched, same);  // the stored row itself, as the row cache has it
  };
  auto m1 = MakeMessage(kChannel, Id(1, 'm'), 10, kCategory);
  Store(m1);
  auto other = MakeMessage(kChannel, Id(9, 'm'), 50, 2);  // another category
  Store(other);

  BatchLookups batch(*backend_);
  expectNewest(Id(1, 'm'), m1);
  auto m2 = MakeMessage(kChannel, Id(2, 'm'), 20, kCategory);
  Store(m2);
  expectNewest(Id(2, 'm'), m2);
  Store(MakeMessage(kChannel, Id(3, 'm'), 5, kCategory));  // older: not the newest
  expectNewest(Id(2, 'm'), m2);

  // The entry removed (as a purge does) and the row deleted: the answer is read from the
  // database again (the last stored of the category).
  {
    std::lock_guard lock(internals().newestChildren().mu());
    internals().newestChildren().unset(m2->childLookupData());
  }
  DeleteFromDatabase(backend_->channelSchemaName(kChannel) + ".vmessage where id = x'" +
                     LowerHex(Id(2, 'm')) + "'");
  expectNewest(Id(3, 'm'));

  // A message stored and then undone (rolled back, its rows forgotten).
  auto m4 = MakeMessage(kChannel, Id(4, 'm'), 30, kCategory);
  Store(m4);
  expectNewest(Id(4, 'm'), m4);
  DeleteFromDatabase(backend_->channelSchemaName(kChannel) + ".vmessage where id = x'" +
                     LowerHex(Id(4, 'm')) + "'");
  internals().forgetCachedRows({m4});
  expectNewest(Id(3, 'm'));
  auto m5 = MakeMessage(kChannel, Id(5, 'm'), 40, kCategory);
  Store(m5);
  expectNewest(Id(5, 'm'), m5);
}

// Inside a batch the at-time lists are kept by kind and ids until the at-time cache
// changes: a row stored into a kept list, or an undone one forgotten, ends them. Each step
// is compared with a lookup without a batch on another task, asked after.
TEST_F(LookupsTest, ABatchKeepsItsAtTimeListsUntilTheAtTimeCacheChanges) {
  ChannelRow channel;
  channel.Id = kChannel;
  const Bytes account = Id(1, 'a');
  auto plain = [&](auto lookup) { return std::async(std::launch::async, lookup).get(); };
  auto keyAt = [&](uint64_t t) { return backend_->SessionKeyRowAtTime(channel, t); };
  auto memberAt = [&](uint64_t t) { return backend_->ChannelMemberEventRowAtTime(channel, account, t); };
  auto expectKey = [&](uint64_t t, const Bytes& id) {
    auto batched = keyAt(t);
    auto unbatched = plain([&] { return keyAt(t); });
    ASSERT_TRUE(batched) << batched.error().Text();
    ASSERT_TRUE(unbatched) << unbatched.error().Text();
    EXPECT_EQ((*batched)->Id, id);
    EXPECT_EQ((*unbatched)->Id, id);
  };
  Store(MakeSessionKey(Id(1, 'k'), kChannel, 100));

  BatchLookups batch(*backend_);
  expectKey(150, Id(1, 'k'));
  expectKey(250, Id(1, 'k'));
  auto k2 = MakeSessionKey(Id(2, 'k'), kChannel, 200);
  Store(k2);  // into the kept list
  expectKey(250, Id(2, 'k'));
  expectKey(150, Id(1, 'k'));

  // Undone: out of the database and forgotten, as a rolled-back write's rows are.
  DeleteFromDatabase("channel_session_key where id = x'" + LowerHex(k2->Id) + "'");
  internals().forgetCachedRows({k2});
  expectKey(250, Id(1, 'k'));

  // Nothing in force yet is not kept: the member event stored after is found.
  auto none = memberAt(50);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "No such event: " + LowerHex(kChannel) + " 50");
  Store(MakeMember(Id(1, 'e'), kChannel, account, 40));
  auto found = memberAt(50);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ((*found)->Id, Id(1, 'e'));
  Store(MakeMember(Id(2, 'e'), kChannel, account, 45));
  auto newer = memberAt(50);
  auto unbatched = plain([&] { return memberAt(50); });
  ASSERT_TRUE(newer);
  ASSERT_TRUE(unbatched);
  EXPECT_EQ((*newer)->Id, Id(2, 'e'));
  EXPECT_EQ((*unbatched)->Id, Id(2, 'e'));
}

TEST_F(LookupsTest, RecordViewsAnswerWithTheRowsErrors) {
  auto account = backend_->FindAccountByHash(Id(1, 'a'));
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().Text(),
            "getFromTable failed: Event not found: account " + UpperHex(Id(1, 'a')));
  EXPECT_TRUE(quorerr::IsNotFound(account.error()));

  // A found row is its own view.
  Store(MakeAccount(Id(2, 'a')));
  auto row = backend_->FindAccountRowByHash(Id(2, 'a'));
  auto found = backend_->FindAccountByHash(Id(2, 'a'));
  ASSERT_TRUE(row);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(dynamic_cast<AccountRow*>(found->get()), row->get());

  auto message = MakeMessage(kChannel, Id(1, 'm'), 10);
  message->Author = Id(1, 'a');
  Store(message);
  auto view = backend_->FindMessageByHash(Id(1, 'm'), kChannel);
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->get(), static_cast<events::Message*>(message.get()));
  // The view's own lookups go through the store.
  auto author = (*view)->GetAccount();
  ASSERT_FALSE(author);
  EXPECT_TRUE(quorerr::IsNotFound(author.error()));
}

TEST_F(LookupsTest, AMessageCachedForOneChannelIsNotAnsweredForAnother) {
  const Bytes other = Id(6, 'c');
  Store(MakeMessage(kChannel, Id(1, 'm'), 10));
  ASSERT_TRUE(backend_->FindMessageRowByHash(Id(1, 'm'), kChannel));
  auto wrong = backend_->FindMessageRowByHash(Id(1, 'm'), other);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(quorerr::IsNotFound(wrong.error())) << wrong.error().Text();
}

TEST_F(LookupsTest, KeyRingsOfAnAccount) {
  const Bytes account = Id(1, 'a');
  Store(MakeAccount(account));
  auto none = backend_->FindAccountKeyRingRowByAccountHash(account);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Expecting 1 keyring, got 0");
  EXPECT_TRUE(quorerr::IsNotFound(none.error()));

  Store(MakeKeyRing(Id(1, 'r'), account, 300));
  Store(MakeKeyRing(Id(2, 'r'), account, 100));
  auto newest = backend_->FindAccountKeyRingRowByAccountHash(account);
  ASSERT_TRUE(newest) << newest.error().Text();
  EXPECT_EQ((*newest)->Id, Id(1, 'r'));  // greatest creation time, not the last stored

  auto owner = backend_->FindAccountRowByAccountKeyRingHash(Id(2, 'r'));
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ((*owner)->Id, account);
  auto unknown = backend_->FindAccountRowByAccountKeyRingHash(Id(9, 'r'));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(quorerr::IsNotFound(unknown.error()));
}

TEST_F(LookupsTest, SessionKeyShareForARecipient) {
  auto share = [](int n, BytesView key, BytesView recipient) {
    auto s = std::make_shared<ChannelSessionKeyShareRow>();
    s->Id = Id(n, 's');
    s->Parent = Bytes(key);
    s->Recipient_keyring = Bytes(recipient);
    return s;
  };
  Store(share(1, Id(1, 'k'), Id(1, 'r')));
  Store(share(2, Id(1, 'k'), Id(2, 'r')));
  auto found = backend_->FindSessionKeyShare(Id(1, 'k'), Id(2, 'r'));
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ((*found)->Id, Id(2, 's'));
  auto none = backend_->FindSessionKeyShare(Id(1, 'k'), Id(3, 'r'));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Expecting 1 session key share, got 0");
}

}  // namespace
}  // namespace quor::client_backend
