// Which message signatures a batch checks, and what an event that fails leaves behind.

#include "quorapp/client_backend/ingest/container_storer.h"

#include "quorapp/client_backend/retention/retention.h"
#include "testing/store/ingest_world.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace quor::client_backend::testing {
namespace {

class ContainerStorerTest : public IngestFixture {
 protected:
  void SetUp() override {
    IngestFixture::SetUp();
    if (HasFatalFailure()) return;
    ch_ = MakeChannel("groups");
    StoreOk(ch_.events);
  }
  ChannelEvents ch_;
};

// One message of a chain: its author, chain knowledge, and which earlier message of the
// case it follows (-1: none; the previous one by default).
struct Msg {
  char author;  // 'b' bob, 'c' carol, 'i' integration (no author), 'r' retention policy
  events::ChainKnowledge ck = events::ChainKnowledgePartial;
  int prev = -2;
};

struct GroupCase {
  const char* name;
  std::vector<Msg> msgs;
  std::set<int> checked;  // the messages whose signatures are checked
};

TEST_F(ContainerStorerTest, SignatureChecksBySegmentAndAuthor) {
  const GroupCase cases[] = {
      {"full knowledge: only the last", {{'b', 2}, {'b', 2}, {'b', 2}}, {2}},
      {"partial: every one", {{'b', 1}, {'b', 1}, {'b', 1}}, {0, 1, 2}},
      {"own partial drops the one before", {{'b', 1}, {'b', 1}, {'b', 3}}, {0, 2}},
      {"per author", {{'b', 1}, {'c', 1}, {'b', 2}}, {1, 2}},
      {"a fork starts a segment", {{'b', 2}, {'b', 2, 0}, {'b', 2, 0}}, {1, 2}},
      {"unknown knowledge is checked", {{'b', 7}, {'b', 1}}, {0, 1}},
      // The unsigned integration message is in no segment: the message after it starts one.
      {"integration messages never, other categories singly",
       {{'b', 2}, {'i', 2}, {'r', 2, -1}, {'b', 2, 1}},
       {0, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<events::Event> batch;
    for (size_t i = 0; i < c.msgs.size(); ++i) {
      const Msg& m = c.msgs[i];
      int prevIndex = m.prev == -2 ? static_cast<int>(i) - 1 : m.prev;
      Bytes prev = prevIndex >= 0 ? batch[prevIndex].Footer.Hash : Bytes();
      if (m.author == 'i') {
        batch.push_back(IntegrationMessage(ch_, "bot", prev));
      } else if (m.author == 'r') {
        batch.push_back(RetentionPolicyEvent(*bob_->signer, ch_, 1, 1));
      } else {
        Peer& p = m.author == 'b' ? *bob_ : *carol_;
        batch.push_back(Message(*p.signer, ch_, TextBody(ch_, "x"), prev, m.ck));
      }
    }
    // Wrapped kinds arrive as messages.
    container::Container wire = ContainerOf(events::EventBucket(batch.begin(), batch.end()));
    auto storer = ContainerStorer::New(*backend_, wire.EventBucket);
    ASSERT_TRUE(storer) << storer.error().Error();
    std::set<int> got;
    for (const events::Event* e : (*storer)->allSigChecks()) {
      for (size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].Footer.Hash == e->Footer.Hash) got.insert(static_cast<int>(i));
      }
    }
    EXPECT_EQ(got, c.checked);
    EXPECT_EQ((*storer)->channels(), std::set<Bytes>{ch_.channel});
  }
}

// The checks are listed by segment in the order of the segments' tip hashes, within a
// segment by author key ring hash, and each author's in batch order: the first failure a
// batch reports depends on this order. Two segments of two authors each, all checked:
// 0 bob, 1 carol after 0; 2 bob forking off 0, 3 carol after 2.
TEST_F(ContainerStorerTest, SignatureChecksAreOrderedByTipThenAuthor) {
  // The hashes are new each round, and so is the order of the tips.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<events::Event> batch;
    const std::pair<Peer*, int> shape[] = {
        {bob_.get(), -1}, {carol_.get(), 0}, {bob_.get(), 0}, {carol_.get(), 2}};
    for (const auto& [peer, prev] : shape) {
      batch.push_back(Message(*peer->signer, ch_, TextBody(ch_, "x"),
                              prev >= 0 ? batch[prev].Footer.Hash : Bytes(),
                              events::ChainKnowledgePartial));
    }
    const Bytes tips[] = {batch[1].Footer.Hash, batch[3].Footer.Hash};
    std::map<Bytes, std::map<Bytes, std::vector<size_t>>> expectedGroups;
    for (size_t i = 0; i < batch.size(); ++i)
      expectedGroups[tips[i / 2]][batch[i].Header.AuthorHash].push_back(i);
    std::vector<Bytes> expected;
    for (const auto& [tip, authors] : expectedGroups)
      for (const auto& [author, list] : authors)
        for (size_t i : list) expected.push_back(batch[i].Footer.Hash);

    container::Container wire = ContainerOf(events::EventBucket(batch.begin(), batch.end()));
    auto storer = ContainerStorer::New(*backend_, wire.EventBucket);
    ASSERT_TRUE(storer) << storer.error().Error();
    std::vector<Bytes> got;
    for (const events::Event* e : (*storer)->allSigChecks()) got.push_back(e->Footer.Hash);
    EXPECT_EQ(got, expected);
  }
}

TEST_F(ContainerStorerTest, ChannelsAreTakenFromTheBatchBeforeTheStore) {
  ChannelEvents fresh = MakeChannel("fresh");
  auto m = Message(*bob_->signer, fresh, TextBody(fresh, "x"), "");
  events::EventBucket batch = fresh.events;
  batch.push_back(m);
  auto storer = ContainerStorer::New(*backend_, batch);
  ASSERT_TRUE(storer) << storer.error().Error();
  EXPECT_EQ((*storer)->channels(), std::set<Bytes>{fresh.channel});
}

// An event that fails verification is mapped only to learn whether it is stored already;
// nothing that its mapping would write besides its row is written.
TEST_F(ContainerStorerTest, FailedEventsLeaveNoSideEffects) {
  TestAttachment att;
  auto first = Message(*bob_->signer, ch_, TextBody(ch_, "first"), "");
  StoreOk({first});
  // Not the end of the chain any more: fails, is no duplicate, and its attachment is not kept.
  auto late = Message(*carol_->signer, ch_, JSONBody(ch_, "late", {att}), "");
  quorerr::StoreEventError failed;
  ASSERT_FALSE(backend_->StoreEventBucket({late}, &failed));
  EXPECT_EQ(failed.HashID, late.Footer.Hash);
  EXPECT_FALSE(backend_->FindAttachmentRowByHash(att.id));
  EXPECT_FALSE(backend_->FindMessageRowByHash(late.Footer.Hash, ch_.channel));

  // A retention policy that does not follow the channel's policy chain changes no setting.
  auto policy = RetentionPolicyEvent(*bob_->signer, ch_, 3, 3, RandomBytes(32));
  ASSERT_FALSE(backend_->StoreEventBucket({policy}, &failed));
  EXPECT_EQ(failed.HashID, policy.Footer.Hash);
  EXPECT_EQ(internals().retention().getPolicy(ch_.channel, events::MessageCategoryRegular).policy,
            unlimitedRetentionPolicy);
  EXPECT_FALSE(backend_->FindChannelRetentionPolicyRowByHash(policy.Footer.Hash));
}

// A policy whose row the table refuses (a server hint that is not 48 bytes long) is reported
// as failed and changes no retention setting, in the table or in memory, however often the
// server sends it again. The same policy with a good hint takes effect.
TEST_F(ContainerStorerTest, ARefusedPolicyChangesNoSetting) {
  constexpr uint64_t kDay = 19675 * static_cast<uint64_t>(kRetentionDayMs);
  backend_->SetDayForRetentionPolicy(kDay);
  ASSERT_TRUE(backend_->ApplyRetentionPolicy(ch_.channel));  // records the day
  const RetentionEntry before =
      internals().retention().getPolicy(ch_.channel, events::MessageCategoryRegular);
  ASSERT_EQ(before.lastDeletionDate, kDay);
  auto stored = [&] {
    std::vector<int64_t> row(3, -1);
    auto read = MustOk(backend_->StartReadTransaction(), "read");
    EXPECT_TRUE(read->QueryRow("select max_days, max_messages, last_deletion_date from "
                               "channel_retention where channel = ? and category = 1",
                               {dbutil::Blob(ch_.channel)})
                    .Scan({&row[0], &row[1], &row[2]}));
    EXPECT_TRUE(read->Close());
    return row;
  };
  const std::vector<int64_t> unlimited = {kRetentionNoLimit, kRetentionNoLimit,
                                          static_cast<int64_t>(kDay)};
  ASSERT_EQ(stored(), unlimited);

  auto policy = RetentionPolicyEvent(*bob_->signer, ch_, 3, 3);
  auto refused = policy;
  refused.Header.Auxiliary.ServerHint = RandomBytes(47);
  for (int resend = 0; resend < 2; ++resend) {
    SCOPED_TRACE(resend);
    quorerr::StoreEventError failed;
    ASSERT_FALSE(backend_->StoreEventBucket({refused}, &failed));
    EXPECT_EQ(failed.HashID, policy.Footer.Hash);
    EXPECT_NE(failed.ErrorMessage.find("storeRow failed: "), std::string::npos)
        << failed.ErrorMessage;
    EXPECT_EQ(internals().retention().getPolicy(ch_.channel, events::MessageCategoryRegular),
              before);
    EXPECT_EQ(stored(), unlimited);
  }

  StoreOk({policy});
  EXPECT_EQ(internals().retention().getPolicy(ch_.channel, events::MessageCategoryRegular),
            (RetentionEntry{{3, 3}, 0}));
  EXPECT_EQ(stored(), (std::vector<int64_t>{3, 3, 0}));
}

}  // namespace
}  // namespace quor::client_backend::testing
