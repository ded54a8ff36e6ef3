// The lazy enumeration and the plain and grouped list queries built on it.

#include <gtest/gtest.h>

#include "quorapp/client_backend/enumerate.h"
#include "testing/store/backend_fixture.h"
#include "testing/store/test_rows.h"

namespace quor::client_backend {
namespace {

using namespace testing;

class EnumerateTest : public BackendFixture {};

// The parents are n % 2, so rings 1 and 3 belong to account 1 and ring 2 to account 0. With times
// 100 and 300, the descending order gives ring 3 and then ring 1.
TEST_F(EnumerateTest, PlainEnumerationCachesEveryRow) {
  for (int n = 1; n <= 3; ++n) Store(MakeKeyRing(Id(n, 'r'), Id(n % 2, 'a'), 100 * n));
  // Emptied so that a later cache hit can only come from the enumeration.
  for (int n = 1; n <= 3; ++n) internals().rowCache().Delete(Id(n, 'r'));

  auto rows = backend_->EnumerateRowsAs<AccountKeyRingRow>(
      "where parent = ? order by creation_time desc", {OwnedArg::Blob(Id(1, 'a'))});
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0]->Id, Id(3, 'r'));
  EXPECT_EQ((*rows)[1]->Id, Id(1, 'r'));
  EXPECT_NE((*rows)[0], (*rows)[1]);
  // The cache must hold the very object that was returned, not an equal copy. Ring 2, which the
  // where clause left out, must stay uncached.
  EXPECT_EQ(internals().rowCache().Get(Id(3, 'r')), std::shared_ptr<Row>((*rows)[0]));
  EXPECT_EQ(internals().rowCache().Get(Id(2, 'r')), std::nullopt);

  // No match is a success with an empty list, not an error.
  auto none = backend_->EnumerateRowsAs<AccountKeyRingRow>("where parent = ?", {OwnedArg::Blob(Id(7, 'a'))});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Account 1 has members 1 and 2 in the channel, and 2 wins by being stored later although its
// time, 100, is below 200. Sorting the survivors by time, 100 before 50, gives member 2 and then
// member 3. Member 4 is the last stored for account 1, so it would displace member 2 if the where
// clause did not act before the grouping.
TEST_F(EnumerateTest, GroupedEnumerationKeepsTheLastStoredOfEachGroup) {
  const Bytes channel = Id(1, 'c');
  Store(MakeMember(Id(1, 'm'), channel, Id(1, 'a'), 200));
  Store(MakeMember(Id(2, 'm'), channel, Id(1, 'a'), 100));  // stored later, older time
  Store(MakeMember(Id(3, 'm'), channel, Id(2, 'a'), 50));
  Store(MakeMember(Id(4, 'm'), Id(2, 'c'), Id(1, 'a'), 50));  // another channel

  auto rows = backend_->EnumerateRowsGrouped([] { return std::make_shared<ChannelMemberEventRow>(); },
                                             "account order by creation_time desc", "where parent = ?",
                                             {OwnedArg::Blob(channel)});
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0]->GetHash(), Id(2, 'm'));
  EXPECT_EQ((*rows)[1]->GetHash(), Id(3, 'm'));
}

TEST_F(EnumerateTest, LazyEnumerationSteps) {
  Store(MakeOrg(Id(1, 'o')));
  Store(MakeOrg(Id(2, 'o')));

  {  // Closed before its first step: no read was ever opened.
    // An "order by" alone works as the where text, since it simply follows the table name. The
    // second Close checks that closing is repeatable.
    auto rows = backend_->EnumerateRows("order by id", "", {});
    rows->Close();
    rows->Close();
  }
  auto rows = backend_->EnumerateRows("order by id", "", {});
  auto row = std::make_shared<OrgRow>();
  ASSERT_TRUE(rows->Next(row).value());
  EXPECT_EQ(row->Id, Id(1, 'o'));
  EXPECT_EQ(row->internals().backend, backend_.get());
  rows->Close();  // mid-way: the read ends, so this task may read again
  ASSERT_TRUE(backend_->FindOrgRowByHash(Id(2, 'o')));

  auto all = backend_->EnumerateRows("", "", {});
  int n = 0;
  for (;;) {
    auto more = all->Next(std::make_shared<OrgRow>());
    ASSERT_TRUE(more);
    if (!*more) break;
    ++n;
  }
  EXPECT_EQ(n, 2);
  // The fallback of true makes an error fail this check just as an extra row would.
  EXPECT_FALSE(all->Next(std::make_shared<OrgRow>()).value_or(true));  // stays at its end

  // The unknown column is found when the first step opens the select, so the error comes back
  // through the list query.
  auto bad = backend_->EnumerateRowsSimple([] { return std::make_shared<OrgRow>(); }, "where nosuch = 1", {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("no such column"), std::string::npos) << bad.error().Text();
  ASSERT_TRUE(backend_->FindOrgRowByHash(Id(1, 'o')));  // the failed select left no read open
}

}  // namespace
}  // namespace quor::client_backend
