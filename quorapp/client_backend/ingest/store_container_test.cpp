// Containers and buckets entering the store: one write, one row batch, messages decrypted,
// failures reported per stage, purges.

#include "quorapp/client_backend/enumerate.h"
#include "quorapp/client_backend/hex_text.h"
#include "quorapp/client_backend/ingest/container_storer.h"
#include "quorapp/client_backend/ingest/mapping.h"
#include "quorapp/client_backend/retention/retention.h"
#include "quorapp/client_backend/txmanager/attached_dbs.h"
#include "quorlib/events/channel_member_event.h"
#include "quorlib/quorerr/no_rows.h"
#include "testing/store/ingest_world.h"
#include "testing/store/test_rows.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <variant>

namespace quor::client_backend::testing {
namespace {

using Rows = std::vector<std::shared_ptr<Row>>;

class StoreContainerTest : public IngestFixture {
 protected:
  void SetUp() override {
    IngestFixture::SetUp();
    if (HasFatalFailure()) return;
    queue_ = std::make_shared<NotificationQueue>(64);
    backend_->RegisterNotificationChannel(queue_);
  }

  // The row batches sent since the last call. A batch leaves on the store's transaction
  // task after the commit; the task serves the empty write asked for here only after that.
  std::vector<Rows> Batches() {
    InWrite([](WriteTx&) {});
    std::vector<Rows> out;
    for (;;) {
      auto item = queue_->TryReceive();
      if (!item) return out;
      if (auto* batch = std::get_if<RowBatch>(&*item)) out.push_back(batch->rows);
    }
  }

  // The ids of the channel's messages in its database, newest first.
  std::vector<Bytes> MessageIds(BytesView channel) {
    auto rows = backend_->EnumerateMessages(channel, {});
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<Bytes> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r->Id);
    }
    return out;
  }

  std::shared_ptr<MessageRow> FindMessage(BytesView hash, BytesView channel) {
    auto row = backend_->FindMessageRowByHash(hash, channel);
    if (!row) return nullptr;
    return *row;
  }
  bool Holds(std::shared_ptr<Row> row, BytesView hash) {
    return static_cast<bool>(internals().getFromTable(std::move(row), hash));
  }
  bool HasDatabase(BytesView channel) {
    return std::filesystem::exists(dir_.Join(backend_->channelSchemaName(channel) + ".sqlite"));
  }
  // `n` channels with a database holding one message each (rows only: enough to purge).
  std::vector<Bytes> ChannelsWithAMessage(int n) {
    std::vector<Bytes> out;
    for (int i = 0; i < n; ++i) {
      Bytes channel = RandomBytes(32);
      Store(MakeMessage(channel, RandomBytes(32), 1000 + i, events::MessageCategoryRegular, "old"));
      out.push_back(channel);
    }
    return out;
  }

  std::shared_ptr<NotificationQueue> queue_;
};

TEST_F(StoreContainerTest, WholeChannelInOneContainerIsOneWriteAndOneBatch) {
  ChannelEvents ch = MakeChannel("general");
  events::EventBucket bucket = ch.events;
  TestAttachment att;
  auto m0 = Message(*bob_->signer, ch, TextBody(ch, "oops"), "");
  auto m1 = Message(*bob_->signer, ch, TextBody(ch, "hello from bob"), m0.Footer.Hash);
  auto m2 = Message(*carol_->signer, ch, JSONBody(ch, "carol's file", {att}), m1.Footer.Hash);
  auto m3 = Message(*backend_, ch, TextBody(ch, "alice here"), m2.Footer.Hash);
  auto m4 = IntegrationMessage(ch, "build passed", m3.Footer.Hash);
  auto del = Deletion(*bob_->signer, ch, m0.Footer.Hash);
  auto policy = RetentionPolicyEvent(*carol_->signer, ch, 30, 1000);
  for (const auto& e : {m0, m1, m2, m3, m4, del, policy}) bucket.push_back(e);
  Batches();  // what the fixture's own storing sent

  quorerr::StoreEventError failed;
  auto stored = backend_->StoreContainer(ContainerOf(bucket), &failed);
  ASSERT_TRUE(stored) << stored.error().Text();

  auto batches = Batches();
  ASSERT_EQ(batches.size(), 1u) << "one commit, one row batch";
  // org, 3 org members, channel, 3 channel members, key, name, alice's share, 5 messages, 1
  // attachment, deletion, policy.
  EXPECT_EQ(batches[0].size(), 19u);

  auto r1 = FindMessage(m1.Footer.Hash, ch.channel);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->Text, "hello from bob");
  EXPECT_TRUE(r1->Data.empty()) << "a text body keeps no data";
  EXPECT_EQ(r1->Author, bob_->AccountHash());
  EXPECT_EQ(r1->Channel, ch.channel);

  auto r2 = FindMessage(m2.Footer.Hash, ch.channel);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Text, "carol's file");
  ASSERT_FALSE(r2->Data.empty());
  EXPECT_EQ(r2->Data[0], '\x03');
  EXPECT_EQ(r2->Data.find("\"Text\""), std::string::npos);
  EXPECT_NE(r2->Data.find("Highlighted"), std::string::npos);
  auto a = backend_->FindAttachmentRowByHash(att.id);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ((*a)->Ciphertext_length, att.length);
  EXPECT_EQ((*a)->Encryption_key, att.key);

  auto r3 = FindMessage(m3.Footer.Hash, ch.channel);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->Text, "alice here");
  EXPECT_EQ(r3->Author, OwnAccount());

  auto r4 = FindMessage(m4.Footer.Hash, ch.channel);
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->Text, "build passed");
  EXPECT_EQ(r4->Author, IntegrationDummyValue);
  EXPECT_EQ(r4->Sig, IntegrationDummyValue);
  EXPECT_TRUE(r4->IsInboundIntegrationMessage());
  ASSERT_FALSE(r4->Data.empty());
  EXPECT_NE(r4->Data.find("Source"), std::string::npos);

  auto name = newRow<ChannelNameRow>(*backend_);
  auto nameRow = internals().getFromTable(name, ch.events[7].Footer.Hash);
  ASSERT_TRUE(nameRow) << nameRow.error().Text();
  auto* n = dynamic_cast<ChannelNameRow*>(nameRow->get());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Name, "general");
  EXPECT_EQ(n->Purpose, "purpose of general");
  EXPECT_EQ(n->Channel, ch.channel);

  // The deletion row has the deleted message's id, in the channel's database.
  auto deletion = newRow<MessageDeletionRow>(*backend_);
  deletion->Channel = ch.channel;
  auto delRow = internals().getFromTable(deletion, m0.Footer.Hash);
  ASSERT_TRUE(delRow) << delRow.error().Text();
  auto* d = dynamic_cast<MessageDeletionRow*>(delRow->get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Deletion_account, bob_->AccountHash());
  EXPECT_EQ(d->Deletion_time, del.Header.Auxiliary.ServerCreationTime);

  auto pol = backend_->FindChannelRetentionPolicyRowByHash(policy.Footer.Hash);
  ASSERT_TRUE(pol) << pol.error().Text();
  EXPECT_EQ((*pol)->Max_days, 30);
  EXPECT_EQ((*pol)->Max_messages, 1000);
  EXPECT_EQ((*pol)->Parent, ch.key);
  EXPECT_EQ((*pol)->Author, carol_->AccountHash());
  auto setting = internals().retention().getPolicy(ch.channel, events::MessageCategoryRegular);
  EXPECT_EQ(setting.policy.MaxDays, 30);
  EXPECT_EQ(setting.policy.MaxMessages, 1000);
}

// The batch's own events change what its later messages are checked against: a member
// added to the organisation and the channel posts in the same container, and a session key
// rotated in it holds for the messages after its time while the old key holds before.
TEST_F(StoreContainerTest, ABatchsOwnMembersAndKeysHoldForItsLaterMessages) {
  ChannelEvents ch = MakeChannel("rotating");
  StoreOk(ch.events);
  TestSigner& bob = *bob_->signer;
  auto dave = MakePeer(ServerHash(), "dave");
  const Bytes lastOrgMember = ch.events[3].Footer.Hash;
  Bytes lastChannelMember;
  for (const auto& e : ch.events) {
    if (e.As<events::EventPartChannelMemberEvent>() != nullptr) lastChannelMember = e.Footer.Hash;
  }

  // Server times a millisecond apart: the key rotation lies between carol's two messages.
  uint64_t t = 0;
  auto at = [&t](events::Event e) {
    e.Header.Auxiliary.ServerCreationTime = ++t;
    return e;
  };
  auto daveOrg =
      MustOk(construct::OrgMemberEventEvent(bob, ch.org, lastOrgMember, dave->KeyRingHash(), 'm'),
             "dave org member");
  Receive(daveOrg);
  auto daveChannel = MustOk(construct::ChannelMemberEvent(
                                bob, bob_->KeyRingHash(), dave->KeyRingHash(), daveOrg.Footer.Hash,
                                ch.channel, 'a', lastChannelMember, ch.key),
                            "dave channel member");
  Receive(daveChannel);
  auto m0 = Message(*carol_->signer, ch, TextBody(ch, "before the rotation"), "");
  auto m1 = Message(*dave->signer, ch, TextBody(ch, "dave, new here"), m0.Footer.Hash);

  ChannelEvents rotated;
  rotated.org = ch.org;
  rotated.channel = ch.channel;
  rotated.sessionKey = std::make_unique<symmetric::SymmetricKey>(
      MustOk(symmetric::NewFromRandom(), "NewFromRandom"));
  auto key = MustOk(construct::ChannelSessionKeyEvent(bob, ch.key, ch.channel, bob_->KeyRingHash(),
                                                      daveOrg.Footer.Hash, daveChannel.Footer.Hash,
                                                      "", "", *rotated.sessionKey),
                    "ChannelSessionKeyEvent");
  Receive(key);
  rotated.key = key.Footer.Hash;
  Bytes content = MustOk(rotated.sessionKey->CipherText(bob_->box->EncrypterForPublicKey(
                             own_[2].As<events::EventPartAccountKeyRing>()->PublicKey)),
                         "CipherText");
  auto share = MustOk(construct::ChannelSessionKeyShareEvent(bob, bob_->KeyRingHash(), OwnKeyRing(),
                                                             content, rotated.key),
                      "ChannelSessionKeyShareEvent");
  Receive(share);
  auto m2 =
      Message(*carol_->signer, rotated, TextBody(rotated, "after the rotation"), m1.Footer.Hash);
  for (auto* e : {&daveOrg, &daveChannel, &m0, &m1, &key, &share, &m2}) {
    t = std::max(t, e->Header.ClientCreationTime);
  }
  // A message under the old key after the rotation's time is refused.
  auto late = Message(*carol_->signer, ch, TextBody(ch, "too late"), m2.Footer.Hash);

  events::EventBucket bucket{dave->account, dave->keyRing, at(daveOrg), at(daveChannel), at(m0),
                             at(m1),        at(key),       at(share),   at(m2)};
  auto stored = backend_->StoreContainer(ContainerOf(bucket));
  ASSERT_TRUE(stored) << stored.error().Text();
  for (const auto& [m, text] : {std::pair{&m0, "before the rotation"},
                                {&m1, "dave, new here"},
                                {&m2, "after the rotation"}}) {
    auto row = FindMessage(m->Footer.Hash, ch.channel);
    ASSERT_TRUE(row) << text;
    EXPECT_EQ(row->Text, text);
  }

  quorerr::StoreEventError failed;
  auto refused = backend_->StoreContainer(ContainerOf({at(late)}), &failed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(failed.HashID, late.Footer.Hash);
  EXPECT_NE(failed.ErrorMessage.find("Invalid Session Key"), std::string::npos)
      << failed.ErrorMessage;
  EXPECT_EQ(FindMessage(late.Footer.Hash, ch.channel), nullptr);
}

TEST_F(StoreContainerTest, StoringAgainCountsAsStoredAndBatchesNothing) {
  ChannelEvents ch = MakeChannel("again");
  events::EventBucket bucket = ch.events;
  auto m1 = Message(*bob_->signer, ch, TextBody(ch, "one"), "");
  auto m2 = Message(*carol_->signer, ch, TextBody(ch, "two"), m1.Footer.Hash);
  bucket.push_back(m1);
  bucket.push_back(m2);
  ASSERT_TRUE(backend_->StoreContainer(ContainerOf(bucket)));
  Batches();

  auto again = backend_->StoreContainer(ContainerOf(bucket));
  ASSERT_TRUE(again) << again.error().Text();
  for (const auto& batch : Batches()) EXPECT_TRUE(batch.empty());

  // The same event twice in one batch is stored once.
  auto m3 = Message(*bob_->signer, ch, TextBody(ch, "three"), m2.Footer.Hash);
  auto twice = backend_->StoreEventBucket({m3, m3});
  ASSERT_TRUE(twice) << twice.error().Text();
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), 1u);

  // A failure while the batch is prepared names the event's place among the events kept:
  // the duplicate before it does not count.
  auto m4 = Message(*bob_->signer, ch, TextBody(ch, "four"), m3.Footer.Hash);
  auto broken = Message(*bob_->signer, ch, TextBody(ch, "five"), m4.Footer.Hash);
  broken.Header.ClientCreationTime += 1;  // its hash no longer matches
  quorerr::StoreEventError failed;
  ASSERT_FALSE(backend_->StoreEventBucket({m4, m4, broken}, &failed));
  EXPECT_EQ(failed.HashID, broken.Footer.Hash);
  EXPECT_EQ(failed.Index, 1);
  EXPECT_NE(failed.ErrorMessage.find("VerifyHash("), std::string::npos) << failed.ErrorMessage;
  EXPECT_EQ(FindMessage(m4.Footer.Hash, ch.channel), nullptr) << "nothing of the batch is stored";
}

TEST_F(StoreContainerTest, BadMessageSignatureKeepsOtherEventsAndNoMessage) {
  ChannelEvents ch = MakeChannel("badsig");
  events::EventBucket bucket = ch.events;
  auto m1 = Message(*bob_->signer, ch, TextBody(ch, "fine"), "");
  auto m2 = Message(*bob_->signer, ch, TextBody(ch, "forged"), m1.Footer.Hash);
  m2.Footer.Signature[10] ^= 1;
  m2.Footer.Hash = m2.hash();  // a consistent event whose signature does not verify
  bucket.push_back(m1);
  bucket.push_back(m2);

  quorerr::StoreEventError failed;
  auto stored = backend_->StoreContainer(ContainerOf(bucket), &failed);
  ASSERT_FALSE(stored);
  EXPECT_EQ(failed.HashID, m2.Footer.Hash);
  EXPECT_EQ(failed.EventType, "EventPartMessage");
  // Checked: the channel-name message (singly), then bob's list in the segment [m1, m2].
  EXPECT_EQ(failed.Index, 2) << "the place in the list of signature checks";
  EXPECT_EQ(failed.ErrorMessage.rfind("VerifySignature() failed: ", 0), 0u) << failed.ErrorMessage;
  EXPECT_EQ(stored.error().Text(), failed.Error());

  EXPECT_TRUE(backend_->FindChannelRowByHash(ch.channel)) << "non-message events are stored";
  EXPECT_TRUE(backend_->FindChannelSessionKeyRowByHash(ch.key));
  EXPECT_FALSE(FindMessage(m1.Footer.Hash, ch.channel)) << "no message is stored";
}

TEST_F(StoreContainerTest, ChainKnowledgeFullChecksOnlyTheLastSignature) {
  ChannelEvents ch = MakeChannel("ck");
  StoreOk(ch.events);
  // Bob's first two messages carry broken signatures; his third, with chain knowledge 2,
  // vouches for them through the hash chain, so nothing checks theirs.
  auto m1 = Message(*bob_->signer, ch, TextBody(ch, "1"), "", events::ChainKnowledgeFull);
  m1.Footer.Signature[0] ^= 1;
  m1.Footer.Hash = m1.hash();
  auto m2 =
      Message(*bob_->signer, ch, TextBody(ch, "2"), m1.Footer.Hash, events::ChainKnowledgeFull);
  m2.Footer.Signature[0] ^= 1;
  m2.Footer.Hash = m2.hash();
  // Signed after m2's hash changed, so m3 is genuine.
  auto m3 =
      Message(*bob_->signer, ch, TextBody(ch, "3"), m2.Footer.Hash, events::ChainKnowledgeFull);
  auto stored = backend_->StoreEventBucket({m1, m2, m3});
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_TRUE(FindMessage(m1.Footer.Hash, ch.channel));
  EXPECT_TRUE(FindMessage(m3.Footer.Hash, ch.channel));
}

// Enough checks to spread them over several tasks: the first failure in list order is the
// one reported, whatever task found it.
TEST_F(StoreContainerTest, ManySignaturesFirstFailureInOrder) {
  ChannelEvents ch = MakeChannel("many sigs");
  StoreOk(ch.events);
  events::EventBucket bucket;
  Bytes prev;
  for (int i = 0; i < 100; ++i) {
    auto m = Message(*bob_->signer, ch, TextBody(ch, "m" + std::to_string(i)), prev);
    if (i == 70 || i == 90) {
      m.Footer.Signature[20] ^= 1;
      m.Footer.Hash = m.hash();
    }
    prev = m.Footer.Hash;
    bucket.push_back(m);
  }
  quorerr::StoreEventError failed;
  ASSERT_FALSE(backend_->StoreEventBucket(bucket, &failed));
  EXPECT_EQ(failed.Index, 70);
  EXPECT_EQ(failed.HashID, bucket[70].Footer.Hash);
  EXPECT_TRUE(MessageIds(ch.channel).empty());

  bucket.erase(bucket.begin() + 70, bucket.end());
  auto stored = backend_->StoreEventBucket(bucket);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(MessageIds(ch.channel).size(), 70u);
}

// With enough checks the messages are stored while their signatures are still being
// checked; a failed check undoes them: the write, the row batch and the caches hold none of
// them, and the failure names the check's place in the list.
TEST_F(StoreContainerTest, StoringAheadOfTheChecksUndoesEveryMessageOnABadSignature) {
  ChannelEvents ch = MakeChannel("ahead");
  StoreOk(ch.events);
  Batches();
  Bytes prev;
  Bytes newest;
  for (int bad : {-1, 10}) {  // the message whose signature is broken; -1: none
    SCOPED_TRACE(bad);
    events::EventBucket bucket;
    for (int i = 0; i < 100; ++i) {
      // One author, one chain, chain knowledge 1: the list of checks is the batch's order.
      auto m = Message(*bob_->signer, ch, TextBody(ch, "ahead " + std::to_string(i)), prev);
      if (i == bad) {
        m.Footer.Signature[5] ^= 1;
        m.Footer.Hash = m.hash();
      }
      prev = m.Footer.Hash;
      bucket.push_back(m);
    }
    auto storer = ContainerStorer::New(*backend_, bucket);
    ASSERT_TRUE(storer);
    ASSERT_EQ((*storer)->allSigChecks().size(), 100u);
    auto tx = MustOk((*storer)->StartTx(), "StartTx");
    auto stored = (*storer)->Store(*tx);
    ASSERT_TRUE(tx->Close());
    EXPECT_TRUE((*storer)->storedAhead());

    if (bad < 0) {
      ASSERT_TRUE(stored) << stored.error().Error();
      EXPECT_EQ(MessageIds(ch.channel).size(), 100u);
      auto batches = Batches();
      ASSERT_EQ(batches.size(), 1u);
      ASSERT_EQ(batches[0].size(), 100u);
      for (size_t i = 0; i < 100; ++i) EXPECT_EQ(batches[0][i]->GetHash(), bucket[i].Footer.Hash);
      newest = bucket.back().Footer.Hash;
      continue;
    }
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().Index, 10);
    EXPECT_EQ(stored.error().HashID, bucket[10].Footer.Hash);
    EXPECT_EQ(stored.error().ErrorMessage.rfind("VerifySignature() failed: ", 0), 0u);
    EXPECT_EQ(MessageIds(ch.channel).size(), 100u) << "none of the second hundred is stored";
    EXPECT_TRUE(Batches().empty()) << "no row of the undone messages is sent";
    for (int i : {0, 9, 10, 99}) {
      EXPECT_FALSE(FindMessage(bucket[i].Footer.Hash, ch.channel)) << i;
    }
    auto last =
        backend_->LatestMessageInChannelForCategory(ch.channel, events::MessageCategoryRegular);
    ASSERT_TRUE(last) << last.error().Text();
    EXPECT_EQ((*last)->Id, newest) << "the newest-child cache forgot the undone messages";
  }
}

// A rollback to the savepoint of the messages stored ahead that fails while the write's
// transaction stays open (here SQLite refuses the statement: an authorizer denies it)
// would leave the messages in the write, to be committed with it although a check failed.
// The write fails as a whole instead: the caller hears of it, nothing of the batch is
// stored, no row batch goes out, no cache keeps one of its messages, and the store goes on.
TEST_F(StoreContainerTest, AFailedRollbackOfTheMessagesStoredAheadFailsTheWholeWrite) {
  ChannelEvents ch = MakeChannel("rollback refused");
  StoreOk(ch.events);
  Bytes newest;
  {
    auto first = Message(*bob_->signer, ch, TextBody(ch, "before"), Bytes());
    newest = first.Footer.Hash;
    StoreOk({first});
  }
  Batches();
  constexpr int kMessages = 600;
  events::EventBucket bucket;
  Bytes prev = newest;
  for (int i = 0; i < kMessages; ++i) {
    bucket.push_back(
        Message(*bob_->signer, ch, TextBody(ch, "refused " + std::to_string(i)), prev));
    prev = bucket.back().Footer.Hash;
  }
  events::EventBucket broken = bucket;
  broken.back().Footer.Signature[5] ^= 1;  // found last: the others are stored ahead of it
  broken.back().Footer.Hash = broken.back().hash();

  std::optional<AheadRollbackRefused> refused(std::in_place, *backend_);
  quorerr::StoreEventError failed;
  failed.Index = 77;
  auto stored = backend_->StoreEventBucket(broken, &failed);
  const int refusals = refused->refusals();
  refused.reset();

  ASSERT_GT(refusals, 0) << "the batch was not stored ahead of its checks";
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().Text().find("ROLLBACK TO verify_ahead failed: not authorized"),
            std::string::npos)
      << stored.error().Text();
  EXPECT_TRUE(failed.ErrorMessage.empty()) << "no event's failure stands for the write's";
  EXPECT_EQ(MessageIds(ch.channel).size(), 1u)
      << "messages stored ahead of a failed check were committed";
  EXPECT_TRUE(Batches().empty()) << "no row of the batch is sent";
  for (int i : {0, kMessages / 2, kMessages - 1}) {
    EXPECT_FALSE(FindMessage(broken[i].Footer.Hash, ch.channel)) << i;
  }
  auto last =
      backend_->LatestMessageInChannelForCategory(ch.channel, events::MessageCategoryRegular);
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ((*last)->Id, newest);

  // The store goes on: the batch with its signatures intact is stored whole, once.
  ASSERT_TRUE(backend_->StoreEventBucket(bucket));
  EXPECT_EQ(MessageIds(ch.channel).size(), static_cast<size_t>(kMessages + 1));
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), static_cast<size_t>(kMessages));
}

// A retention policy travels as a message, but storing it also sets the channel's
// retention, which no rollback of the write undoes: it is never stored ahead of the
// signature checks. A batch that starts with a policy and fails a later check sets no
// policy and stores nothing, and the next retention pass prunes nothing.
TEST_F(StoreContainerTest, APolicyOfABatchThatFailsItsChecksPrunesNothing) {
  ChannelEvents ch = MakeChannel("policy ahead");
  StoreOk(ch.events);
  Bytes prev;
  events::EventBucket first;
  for (int i = 0; i < 5; ++i) {
    first.push_back(Message(*bob_->signer, ch, TextBody(ch, "kept " + std::to_string(i)), prev));
    prev = first.back().Footer.Hash;
  }
  StoreOk(first);
  const RetentionEntry before =
      internals().retention().getPolicy(ch.channel, events::MessageCategoryRegular);

  // Over the wire the policy is a message of its own category: checked singly, first.
  events::EventBucket bucket{RetentionPolicyEvent(*bob_->signer, ch, kRetentionNoLimit, 1)};
  for (int i = 0; i < 100; ++i) {
    auto m = Message(*bob_->signer, ch, TextBody(ch, "m" + std::to_string(i)), prev);
    if (i == 50) {
      m.Footer.Signature[9] ^= 1;
      m.Footer.Hash = m.hash();
    }
    prev = m.Footer.Hash;
    bucket.push_back(m);
  }
  quorerr::StoreEventError failed;
  ASSERT_FALSE(backend_->StoreContainer(ContainerOf(bucket), &failed));
  EXPECT_EQ(failed.Index, 51) << "the policy's check, then the hundred in order";
  EXPECT_EQ(failed.HashID, bucket[51].Footer.Hash);
  EXPECT_EQ(internals().retention().getPolicy(ch.channel, events::MessageCategoryRegular), before);
  ASSERT_TRUE(backend_->ApplyRetentionPolicy(ch.channel));
  EXPECT_EQ(MessageIds(ch.channel).size(), 5u) << "no message pruned under a policy not stored";
}

// Without a journal (QUORAPP_SKIP_FSYNC=1) a rollback cannot undo what was stored, so
// nothing is stored ahead of the signature checks: a batch with a bad signature stores no
// message, and the same batch without it stores them all.
class StoreContainerWithoutJournalTest : public StoreContainerTest {
 protected:
  void SetUp() override {
    ::setenv("QUORAPP_SKIP_FSYNC", "1", 1);
    StoreContainerTest::SetUp();
  }
  void TearDown() override {
    StoreContainerTest::TearDown();
    ::unsetenv("QUORAPP_SKIP_FSYNC");
  }
};

TEST_F(StoreContainerWithoutJournalTest, NothingIsStoredAheadOfTheChecks) {
  ChannelEvents ch = MakeChannel("no journal");
  StoreOk(ch.events);
  events::EventBucket bucket;
  Bytes prev;
  for (int i = 0; i < 100; ++i) {
    bucket.push_back(Message(*bob_->signer, ch, TextBody(ch, "m" + std::to_string(i)), prev));
    prev = bucket.back().Footer.Hash;
  }
  events::EventBucket broken = bucket;
  broken[10].Footer.Signature[5] ^= 1;
  broken[10].Footer.Hash = broken[10].hash();

  auto storer = ContainerStorer::New(*backend_, broken);
  ASSERT_TRUE(storer);
  // The broken message's successors start a segment of their own: the place of its check
  // depends on the segments' tips.
  auto checks = (*storer)->allSigChecks();
  ASSERT_EQ(checks.size(), 100u);
  const auto place = std::find_if(checks.begin(), checks.end(),
                                  [&](const events::Event* e) {
                                    return e->Footer.Hash == broken[10].Footer.Hash;
                                  }) -
                     checks.begin();
  auto tx = MustOk((*storer)->StartTx(), "StartTx");
  auto mode = tx->QueryRow("PRAGMA " + backend_->channelSchemaName(ch.channel) + ".journal_mode");
  std::string journal;
  ASSERT_TRUE(mode.Scan({dbutil::Dest::Text(&journal)}));
  EXPECT_EQ(journal, "off");
  auto stored = (*storer)->Store(*tx);
  ASSERT_TRUE(tx->Close());
  EXPECT_FALSE((*storer)->storedAhead());
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Index, place);
  EXPECT_EQ(stored.error().HashID, broken[10].Footer.Hash);
  EXPECT_TRUE(MessageIds(ch.channel).empty());
  for (int i : {0, 9, 99}) EXPECT_FALSE(FindMessage(bucket[i].Footer.Hash, ch.channel)) << i;

  StoreOk(bucket);
  EXPECT_EQ(MessageIds(ch.channel).size(), 100u);
}

// The signature checks stop early only past the first failure known: a bad signature
// before a failure known from the start (an author whose key ring is not stored) is still
// checked and reported as the first, with the checks on several tasks and on one.
TEST_F(StoreContainerTest, ABadSignatureBeforeAKnownFailureIsReportedFirst) {
  auto dave = MakePeer(ServerHash(), "dave");  // never stored here
  for (const int n : {20, 100}) {
    SCOPED_TRACE(std::to_string(n) + " checks");
    ChannelEvents ch = MakeChannel("unknown author " + std::to_string(n));
    StoreOk(ch.events);
    events::EventBucket bucket;
    Bytes prev;
    for (int i = 0; i < n - 1; ++i) {
      auto m = Message(*bob_->signer, ch, TextBody(ch, "m" + std::to_string(i)), prev);
      if (i == 10) {
        m.Footer.Signature[5] ^= 1;
        m.Footer.Hash = m.hash();
      }
      prev = m.Footer.Hash;
      bucket.push_back(m);
    }
    // Dave's message starts a segment of its own; segments are checked by their tips'
    // hashes, so his is made to come after bob's.
    auto daves = Message(*dave->signer, ch, TextBody(ch, "d"), "");
    for (int attempt = 0; daves.Footer.Hash < prev; ++attempt)
      daves = Message(*dave->signer, ch, TextBody(ch, "d" + std::to_string(attempt)), "");
    bucket.push_back(daves);
    auto storer = ContainerStorer::New(*backend_, bucket);
    ASSERT_TRUE(storer);
    auto checks = (*storer)->allSigChecks();
    ASSERT_EQ(checks.size(), static_cast<size_t>(n));
    ASSERT_EQ(checks.back()->Footer.Hash, daves.Footer.Hash);

    quorerr::StoreEventError failed;
    ASSERT_FALSE(backend_->StoreEventBucket(bucket, &failed));
    EXPECT_EQ(failed.Index, 10);
    EXPECT_EQ(failed.HashID, bucket[10].Footer.Hash);
    EXPECT_EQ(failed.ErrorMessage.rfind("VerifySignature() failed: ", 0), 0u)
        << failed.ErrorMessage;
    EXPECT_TRUE(MessageIds(ch.channel).empty());
  }
}

// With many messages their hash checks, content hash checks and openings are done ahead on
// helper tasks; each outcome still lands at its own message, in list order: a failure at
// the eleventh message names index 10 (not a later failure of the same kind), and nothing
// after it is stored; a content that cannot be opened is the eleventh row's alone.
TEST_F(StoreContainerTest, WorkDoneAheadLandsAtItsOwnMessage) {
  enum Broken { kEventHash, kContentHash, kUnopenable };
  struct Case {
    const char* name;
    Broken broken;
    const char* error;  // the start of the failure's message; empty: no failure
    size_t stored;      // messages of the bucket stored
  };
  const Case cases[] = {
      {"event hash", kEventHash, "prepareEvent() failed: VerifyHash(EventPartMessage ", 0},
      {"content hash", kContentHash, "storeEvent() w/VerifyWithoutHashAndSignature failed: ", 10},
      {"content not openable", kUnopenable, "", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelEvents ch = MakeChannel(c.name);
    StoreOk(ch.events);
    Batches();
    events::EventBucket bucket;
    Bytes prev;
    for (int i = 0; i < 100; ++i) {
      const bool broken = i == 10 || i == 50;
      Bytes content = broken && c.broken == kUnopenable ? Bytes(120, 'x')
                                                          : TextBody(ch, "m" + std::to_string(i));
      auto m = Message(*bob_->signer, ch, content, prev, events::ChainKnowledgeFull);
      if (broken && c.broken == kEventHash) m.Header.ClientCreationTime += 1;
      if (broken && c.broken == kContentHash) {
        auto part = std::make_shared<events::EventPartMessage>(*m.As<events::EventPartMessage>());
        part->Auxiliary.EncryptedContent[7] ^= 1;
        m.MainPart = part;
      }
      prev = m.Footer.Hash;
      bucket.push_back(m);
    }
    quorerr::StoreEventError failed;
    auto stored = backend_->StoreEventBucket(bucket, &failed);
    if (*c.error == '\0') {
      ASSERT_TRUE(stored) << stored.error().Text();
    } else {
      ASSERT_FALSE(stored);
      EXPECT_EQ(failed.Index, 10);
      EXPECT_EQ(failed.HashID, bucket[10].Footer.Hash);
      EXPECT_EQ(failed.ErrorMessage.rfind(c.error, 0), 0u) << failed.ErrorMessage;
      if (c.broken == kContentHash) {
        EXPECT_NE(failed.ErrorMessage.find("DeletableContentHash doesn't match"), std::string::npos)
            << failed.ErrorMessage;
      }
    }
    EXPECT_EQ(MessageIds(ch.channel).size(), c.stored);
    auto batches = Batches();
    if (c.stored == 0) {
      EXPECT_TRUE(batches.empty());
    } else {
      ASSERT_EQ(batches.size(), 1u);
      ASSERT_EQ(batches[0].size(), c.stored);
    }
    for (size_t i = 0; i < c.stored; ++i) {
      EXPECT_EQ(batches[0][i]->GetHash(), bucket[i].Footer.Hash) << i;
      auto row = FindMessage(bucket[i].Footer.Hash, ch.channel);
      ASSERT_TRUE(row) << i;
      const bool unopenable = c.broken == kUnopenable && (i == 10 || i == 50);
      EXPECT_EQ(row->Text, unopenable ? std::string(kDecryptionErrorText) : "m" + std::to_string(i))
          << i;
    }
    if (c.stored < 100) EXPECT_FALSE(FindMessage(bucket[c.stored].Footer.Hash, ch.channel));
  }
}

// A batch's repeated events are dropped before anything counts them, in small batches and
// in large ones (whose hash checks run ahead).
TEST_F(StoreContainerTest, RepeatedEventsAreDroppedBeforeTheyAreCounted) {
  for (const int n : {6, 100}) {
    SCOPED_TRACE(std::to_string(n) + " messages");
    ChannelEvents ch = MakeChannel("repeated" + std::to_string(n));
    StoreOk(ch.events);
    Batches();
    std::vector<events::Event> msgs;
    Bytes prev;
    for (int i = 0; i < n; ++i) {
      msgs.push_back(Message(*bob_->signer, ch, TextBody(ch, "m" + std::to_string(i)), prev,
                             events::ChainKnowledgeFull));
      prev = msgs.back().Footer.Hash;
    }
    // m0 m1 m1 m2 m0 m3 ... m(n-1) m1, then the last message's hash broken.
    auto bucketOf = [&](bool broken) {
      events::EventBucket bucket = {msgs[0], msgs[1], msgs[1], msgs[2], msgs[0]};
      for (int i = 3; i < n; ++i) bucket.push_back(msgs[i]);
      bucket.push_back(msgs[1]);
      if (broken) bucket[bucket.size() - 2].Header.ClientCreationTime += 1;
      return bucket;
    };

    quorerr::StoreEventError failed;
    auto stored = backend_->StoreEventBucket(bucketOf(true), &failed);
    ASSERT_FALSE(stored);
    EXPECT_EQ(failed.Index, n - 1) << "its place among the batch's distinct events";
    EXPECT_EQ(failed.HashID, msgs[n - 1].Footer.Hash);
    EXPECT_EQ(failed.ErrorMessage.rfind("prepareEvent() failed: VerifyHash(EventPartMessage ", 0),
              0u)
        << failed.ErrorMessage;
    EXPECT_TRUE(MessageIds(ch.channel).empty());

    ASSERT_TRUE(backend_->StoreEventBucket(bucketOf(false), &failed));
    EXPECT_EQ(MessageIds(ch.channel).size(), static_cast<size_t>(n));
    auto batches = Batches();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), static_cast<size_t>(n)) << "each message once";
    for (int i = 0; i < n; ++i) EXPECT_EQ(batches[0][i]->GetHash(), msgs[i].Footer.Hash) << i;
  }
}

TEST_F(StoreContainerTest, IndexCountsWithinTheFailingStage) {
  ChannelEvents ch = MakeChannel("index");
  StoreOk(ch.events);
  auto m1 = Message(*bob_->signer, ch, TextBody(ch, "ok"), "");
  auto m2 = Message(*carol_->signer, ch, TextBody(ch, "not the chain's end"), "");  // fork
  auto profile = MustOk(construct::ProfileEvent(*carol_->signer, "username", "carol"), "profile");
  Receive(profile);
  // An organisation member event of bob's that is not the end of the member chain.
  auto stale = MustOk(
      construct::OrgMemberEventEvent(*bob_->signer, ch.org, "", carol_->KeyRingHash(), 'a'), "om");
  Receive(stale);

  quorerr::StoreEventError failed;
  auto stored = backend_->StoreEventBucket({m1, profile, stale}, &failed);
  ASSERT_FALSE(stored);
  EXPECT_EQ(failed.Index, 1) << "second of the non-message events, third of the bucket";
  EXPECT_EQ(failed.HashID, stale.Footer.Hash);
  EXPECT_EQ(failed.ErrorMessage.rfind("storeEvent() w/Verify failed: ", 0), 0u)
      << failed.ErrorMessage;
  EXPECT_FALSE(FindMessage(m1.Footer.Hash, ch.channel)) << "messages come after every other event";

  stored = backend_->StoreEventBucket({m1, m2}, &failed);
  ASSERT_FALSE(stored);
  EXPECT_EQ(failed.Index, 1) << "second message";
  EXPECT_EQ(failed.HashID, m2.Footer.Hash);
  EXPECT_EQ(failed.ErrorMessage.rfind("storeEvent() w/VerifyWithoutHashAndSignature failed: ", 0),
            0u)
      << failed.ErrorMessage;
  EXPECT_TRUE(FindMessage(m1.Footer.Hash, ch.channel)) << "stored before the failure, committed";
}

TEST_F(StoreContainerTest, PreparationFailuresStoreNothing) {
  ChannelEvents ch = MakeChannel("prep");
  auto m1 = Message(*bob_->signer, ch, TextBody(ch, "early"), "");
  events::EventBucket bucket = {m1};  // before its (unstored) session key
  for (const auto& e : ch.events) bucket.push_back(e);

  quorerr::StoreEventError failed;
  auto stored = backend_->StoreEventBucket(bucket, &failed);
  ASSERT_FALSE(stored);
  EXPECT_EQ(failed.Index, 0);
  EXPECT_EQ(failed.ErrorMessage.rfind("prepareEvent() failed: channelFromCsk(", 0), 0u)
      << failed.ErrorMessage;
  EXPECT_FALSE(backend_->FindOrgRowByHash(ch.org)) << "nothing stored";

  auto tampered = m1;
  tampered.Header.ClientCreationTime += 1;  // the hash no longer matches
  stored = backend_->StoreEventBucket({tampered}, &failed);
  ASSERT_FALSE(stored);
  EXPECT_EQ(failed.ErrorMessage.rfind("prepareEvent() failed: VerifyHash(EventPartMessage ", 0), 0u)
      << failed.ErrorMessage;
}

TEST_F(StoreContainerTest, MoreChannelsThanOneWriteCanAttachAreRefusedUpFront) {
  ChannelEvents ch = MakeChannel("many");
  container::Container c = ContainerOf(ch.events);
  std::vector<Bytes> purge;
  for (size_t i = 0; i + 1 < kMaxChannelDbsPerWrite; ++i) purge.push_back(RandomBytes(32));
  c.SetByteArray("purge-channels", purge);  // 30 purged + the name message's channel: fine
  auto ok = backend_->StoreContainer(c);
  ASSERT_TRUE(ok) << ok.error().Text();

  // Purged channels are purged in writes of their own: 31 of them beside the message's
  // channel are no reason to refuse.
  auto m1 = Message(*bob_->signer, ch, TextBody(ch, "x"), "");
  c = ContainerOf({m1});
  purge.push_back(RandomBytes(32));
  c.SetByteArray("purge-channels", purge);
  ok = backend_->StoreContainer(c);
  ASSERT_TRUE(ok) << ok.error().Text();

  // Messages of 32 channels are more than one write can attach: refused before anything is
  // written, the purge that comes with them included.
  events::EventBucket messages;
  for (size_t i = 0; i <= kMaxChannelDbsPerWrite; ++i) {
    ChannelEvents more = MakeChannel("many " + std::to_string(i));
    StoreOk(more.events);  // a channel's events hold its name message
    messages.push_back(Message(*bob_->signer, more, TextBody(more, "hi"), ""));
  }
  std::vector<Bytes> purged = ChannelsWithAMessage(1);
  c = ContainerOf(messages);
  c.SetByteArray("purge-channels", purged);
  Batches();
  quorerr::StoreEventError failed;
  auto refused = backend_->StoreContainer(c, &failed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Can't handle 32 attached databases. Max is 31.");
  EXPECT_TRUE(failed.ErrorMessage.empty()) << "no event failed";
  EXPECT_TRUE(Batches().empty()) << "no write was opened";
  EXPECT_EQ(MessageIds(purged[0]).size(), 1u) << "nothing purged";
}

// The purge list comes from the server: many channels, ids of channels this device never
// had, an id that is no channel id at all. Known channels are purged in writes of at most
// 31 databases; the rest is skipped without a trace on disk; the container is stored, and
// so is the next one that carries the same list.
TEST_F(StoreContainerTest, ALongPurgeListNeverBlocksThePoll) {
  std::vector<Bytes> known = ChannelsWithAMessage(33);
  std::vector<Bytes> unknown;
  for (int i = 0; i < 6; ++i) unknown.push_back(RandomBytes(32));
  const Bytes overLong = RandomBytes(300);
  std::vector<Bytes> purge = known;
  purge.insert(purge.end(), unknown.begin(), unknown.end());
  purge.push_back(overLong);
  ASSERT_EQ(purge.size(), 40u);

  events::EventBucket setUp;
  std::vector<ChannelEvents> chats;
  for (int i = 0; i < 5; ++i) {
    chats.push_back(MakeChannel("chat " + std::to_string(i)));
    setUp.insert(setUp.end(), chats.back().events.begin(), chats.back().events.end());
  }
  StoreOk(setUp);
  Open();  // nothing attached

  std::vector<Bytes> last(chats.size());
  for (int poll = 0; poll < 2; ++poll) {
    SCOPED_TRACE(poll);
    events::EventBucket messages;
    for (size_t i = 0; i < chats.size(); ++i) {
      messages.push_back(Message(*carol_->signer, chats[i], TextBody(chats[i], "poll"), last[i]));
      last[i] = messages.back().Footer.Hash;
    }
    container::Container c = ContainerOf(messages);
    c.SetByteArray("purge-channels", purge);
    auto stored = backend_->StoreContainer(c);
    ASSERT_TRUE(stored) << stored.error().Text();
    for (size_t i = 0; i < chats.size(); ++i) {
      EXPECT_TRUE(FindMessage(messages[i].Footer.Hash, chats[i].channel)) << "chat " << i;
    }
    for (const Bytes& channel : known) EXPECT_TRUE(MessageIds(channel).empty());
    for (const Bytes& channel : unknown)
      EXPECT_FALSE(HasDatabase(channel)) << "no empty database made";
  }
}

TEST_F(StoreContainerTest, PurgeEmptiesChannelsBeforeTheBatchIsStored) {
  ChannelEvents a = MakeChannel("a");
  ChannelEvents b = MakeChannel("b");
  auto a1 = Message(*bob_->signer, a, TextBody(a, "a1"), "");
  auto b1 = Message(*bob_->signer, b, TextBody(b, "b1"), "");
  events::EventBucket all = a.events;
  all.insert(all.end(), b.events.begin(), b.events.end());
  all.push_back(a1);
  all.push_back(b1);
  StoreOk(all);
  // A store opened anew: no channel database is attached, as when the purge arrives with
  // the first poll of a run. b's newest message is in the newest-child cache.
  Open();
  auto bRow = MustOk(backend_->FindChannelRowByHash(b.channel), "channel b");
  auto newest = backend_->LastMessageRow(*bRow, events::MessageCategoryRegular);
  ASSERT_TRUE(newest) << newest.error().Text();
  EXPECT_EQ((*newest)->Id, b1.Footer.Hash);

  // The server purges both channels and sends a new message of a: only that one remains,
  // the start of the channel's chain now.
  auto a2 = Message(*carol_->signer, a, TextBody(a, "a2"), "");
  container::Container c = ContainerOf({a2});
  c.SetByteArray("purge-channels", {a.channel, b.channel});
  auto stored = backend_->StoreContainer(c);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(MessageIds(a.channel), std::vector<Bytes>{a2.Footer.Hash});
  EXPECT_TRUE(MessageIds(b.channel).empty());
  EXPECT_FALSE(FindMessage(a1.Footer.Hash, a.channel)) << "not answered from the row cache";
  newest = backend_->LastMessageRow(*bRow, events::MessageCategoryRegular);
  ASSERT_FALSE(newest) << "the newest-child cache still names the purged "
                       << LowerHex((*newest)->Id);
  // The channel has no message: the reader's own no-rows answer, not the failed lookup of
  // a purged message that a stale newest-child entry still names.
  EXPECT_EQ(newest.error().Cause(), quorerr::ErrNoRows) << newest.error().Text();

  // A field that is no canonical array is ignored.
  auto b2 = Message(*bob_->signer, b, TextBody(b, "b2"), "");
  c = ContainerOf({b2});
  c.SetBytes("purge-channels", "not an array");
  stored = backend_->StoreContainer(c);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_TRUE(FindMessage(b2.Footer.Hash, b.channel));
}

// A purge of more messages than the rows a write's close is told one by one forgets the
// channel's newest message of every category, inside its write (before its close) as well
// as at the close: once older messages of the channel are stored again, the newest of
// each category is the one the database holds, not a purged one that a cached entry still
// names (storing an older message does not replace a newer entry). Both ways in: the
// container's purge list, and the purge inside a write of the caller's.
TEST_F(StoreContainerTest, APurgePastTheBoundForgetsTheNewestOfEveryCategory) {
  // The categories asked for: 0 (the newest of any), then each one stored.
  const uint16_t kAsked[] = {0, events::MessageCategoryRegular, events::MessageCategoryChannelName,
                             events::MessageCategoryChannelRetentionPolicy,
                             events::MessageCategoryMessageDeletion};
  const std::span<const uint16_t> kStored = std::span(kAsked).subspan(1);
  TransactionManager& manager = internals().manager();
  // Two messages of each category, older then newer: eight messages, sixteen rows removed.
  manager.setNotedRowsBound(6);
  for (const bool ownWrite : {false, true}) {
    SCOPED_TRACE(ownWrite ? "a purge inside the caller's write" : "a container's purge list");
    const Bytes channel = RandomBytes(32);
    std::vector<std::shared_ptr<MessageRow>> older;
    uint64_t time = 1000;
    for (const uint16_t category : kStored) {
      older.push_back(MakeMessage(channel, RandomBytes(32), ++time, category, "older"));
      Store(older.back());
    }
    for (const uint16_t category : kStored) {
      Store(MakeMessage(channel, RandomBytes(32), time + 1000, category, "newer"));
    }
    // The newest of each category, and of any, cached as a front end's look-ups leave it.
    for (const uint16_t category : kAsked) {
      MustOk(backend_->LatestMessageInChannelForCategory(channel, category), "newest before");
    }

    if (ownWrite) {
      InChannelWrite(channel, [&](WriteTx& tx) {
        MustOk(internals().purgeMessages(tx, {channel}), "purgeMessages");
        NewestChildCache& children = internals().newestChildren();
        std::lock_guard lock(children.mu());
        for (const uint16_t category : kAsked) {
          MessageRow probe;
          probe.Channel = channel;
          probe.Category = category;
          probe.internals().backend = backend_.get();
          const std::optional<Bytes> cached = children.Get(probe.childLookupData());
          EXPECT_FALSE(cached) << "inside the purge's write, the newest of category " << category
                               << ": " << LowerHex(cached.value_or(""));
        }
      });
    } else {
      container::Container purge;
      purge.SetByteArray("purge-channels", {channel});
      MustOk(backend_->StoreContainer(purge), "the purge");
    }
    ASSERT_TRUE(MessageIds(channel).empty());
    for (const auto& row : older) Store(row);

    for (const uint16_t category : kAsked) {
      const Bytes want = NewestMessageInDatabase(channel, category);
      ASSERT_FALSE(want.empty());
      auto newest = backend_->LatestMessageInChannelForCategory(channel, category);
      ASSERT_TRUE(newest) << "the newest of category " << category << ": " << newest.error().Text();
      EXPECT_EQ(LowerHex((*newest)->Id), LowerHex(want)) << "the newest of category " << category;
    }
  }
  manager.setNotedRowsBound(kRowCacheSize);
}

// A COMMIT that fails leaves nothing of the container: not in the database, not in the
// caches, not in a row batch; the caller is told, and the same container stores later.
TEST_F(StoreContainerTest, AFailedCommitStoresNothingAndSaysSo) {
  // A deferred foreign key is checked by COMMIT only: a channel row makes it fail.
  InWrite([](WriteTx& tx) {
    for (const char* sql :
         {"create table commit_guard_parent (id integer primary key)",
          "create table commit_guard (p integer references commit_guard_parent (id) "
          "deferrable initially deferred)",
          "create trigger commit_guard_on_channel after insert on channel "
          "begin insert into commit_guard values (1); end"}) {
      auto made = tx.Exec(sql);
      ASSERT_TRUE(made) << made.error().Text();
    }
  });
  ChannelEvents ch = MakeChannel("doomed");
  auto m1 = Message(*bob_->signer, ch, TextBody(ch, "first"), "");
  auto m2 = Message(*carol_->signer, ch, TextBody(ch, "second"), m1.Footer.Hash);
  events::EventBucket bucket = ch.events;
  bucket.push_back(m1);
  bucket.push_back(m2);
  Batches();

  quorerr::StoreEventError failed;
  failed.ErrorMessage = "left over";
  auto stored = backend_->StoreContainer(ContainerOf(bucket), &failed);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Text(), "WriteTx.Close failed: FOREIGN KEY constraint failed");
  EXPECT_TRUE(failed.ErrorMessage.empty()) << "no event failed";
  for (const auto& batch : Batches()) EXPECT_TRUE(batch.empty()) << "no rows announced";
  auto channel = backend_->FindChannelRowByHash(ch.channel);
  ASSERT_FALSE(channel) << "the row cache forgot the channel";
  EXPECT_TRUE(quorerr::IsNotFound(channel.error()));
  auto org = backend_->FindOrgRowByHash(ch.org);
  ASSERT_FALSE(org) << "the row cache forgot the organisation";
  EXPECT_TRUE(quorerr::IsNotFound(org.error()));
  auto key = backend_->FindChannelSessionKeyRowByHash(ch.key);
  ASSERT_FALSE(key) << "the row cache forgot the session key";
  EXPECT_TRUE(quorerr::IsNotFound(key.error()));

  InWrite([](WriteTx& tx) { ASSERT_TRUE(tx.Exec("drop trigger commit_guard_on_channel")); });
  stored = backend_->StoreContainer(ContainerOf(bucket), &failed);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(MessageIds(ch.channel), (std::vector<Bytes>{m2.Footer.Hash, m1.Footer.Hash}));
  auto second = FindMessage(m2.Footer.Hash, ch.channel);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Text, "second");
}

// Retention settings that a write changed in memory do not outlive its failed COMMIT:
// neither a policy's (whose write has rows) nor a pass's recorded day (whose write has
// none). The store could otherwise prune under a policy that was never stored.
TEST_F(StoreContainerTest, AFailedCommitRestoresTheRetentionSettings) {
  ChannelEvents ch = MakeChannel("kept short");
  StoreOk(ch.events);
  constexpr uint64_t kDay = 19675 * static_cast<uint64_t>(kRetentionDayMs);
  backend_->SetDayForRetentionPolicy(kDay - kRetentionDayMs);
  ASSERT_TRUE(backend_->ApplyRetentionPolicy(ch.channel));  // (unlimited, the day before)
  backend_->SetDayForRetentionPolicy(kDay);
  const RetentionEntry before =
      internals().retention().getPolicy(ch.channel, events::MessageCategoryRegular);
  ASSERT_EQ(before, (RetentionEntry{unlimitedRetentionPolicy, kDay - kRetentionDayMs}));

  // A deferred foreign key is checked by COMMIT only: a trigger makes a write fail there.
  InWrite([](WriteTx& tx) {
    for (const char* sql :
         {"create table commit_guard_parent (id integer primary key)",
          "create table commit_guard (p integer references commit_guard_parent (id) "
          "deferrable initially deferred)"}) {
      ASSERT_TRUE(tx.Exec(sql));
    }
  });
  auto policy = RetentionPolicyEvent(*bob_->signer, ch, 1, 1);
  struct Case {
    const char* name;
    const char* guardedTable;
    std::function<Result<void>()> write;
  };
  const Case cases[] = {
      {"a policy event", "channel_retention_policy_event",
       [&] { return backend_->StoreEventBucket({policy}); }},
      {"a pass recording its day", "channel_retention",
       [&] { return backend_->ApplyRetentionPolicy(ch.channel); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InWrite([&](WriteTx& tx) {
      for (const char* when : {"insert", "update"}) {
        ASSERT_TRUE(
            tx.Exec(Sprintf("create trigger commit_guard_%s after %s on %s begin insert into "
                            "commit_guard values (1); end",
                            when, when, c.guardedTable)));
      }
    });
    auto written = c.write();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().Text().find("FOREIGN KEY constraint failed") != std::string::npos,
              true)
        << written.error().Text();
    EXPECT_EQ(internals().retention().getPolicy(ch.channel, events::MessageCategoryRegular),
              before);
    InWrite([](WriteTx& tx) {
      ASSERT_TRUE(tx.Exec("drop trigger commit_guard_insert"));
      ASSERT_TRUE(tx.Exec("drop trigger commit_guard_update"));
    });
  }
  // Without the guard both take effect.
  StoreOk({policy});
  EXPECT_EQ(internals().retention().getPolicy(ch.channel, events::MessageCategoryRegular),
            (RetentionEntry{{1, 1}, 0}));
}

// The purge stops at the first channel it cannot empty: no event of the container is
// stored; the channels purged before it stay purged (the server purges them again when it
// sends the container again).
TEST_F(StoreContainerTest, APurgeFailingOnItsSecondChannelStoresNoEvent) {
  ChannelEvents a = MakeChannel("a");
  ChannelEvents b = MakeChannel("b");
  auto a1 = Message(*bob_->signer, a, TextBody(a, "a1"), "");
  auto b1 = Message(*bob_->signer, b, TextBody(b, "b1"), "");
  events::EventBucket all = a.events;
  all.insert(all.end(), b.events.begin(), b.events.end());
  all.push_back(a1);
  all.push_back(b1);
  StoreOk(all);
  const std::string bSchema = backend_->channelSchemaName(b.channel);
  InChannelWrite(b.channel, [&](WriteTx& tx) {
    auto made = tx.Exec("create trigger " + bSchema +
                        ".purge_guard before delete on message "
                        "begin select raise(abort, 'purge refused'); end");
    ASSERT_TRUE(made) << made.error().Text();
  });

  auto a2 = Message(*carol_->signer, a, TextBody(a, "a2"), "");
  container::Container c = ContainerOf({a2});
  c.SetByteArray("purge-channels", {a.channel, b.channel});
  auto stored = backend_->StoreContainer(c);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Text(), "purgeMessages failed: purge refused");
  EXPECT_TRUE(MessageIds(a.channel).empty());
  EXPECT_FALSE(FindMessage(a1.Footer.Hash, a.channel));
  EXPECT_EQ(MessageIds(b.channel), std::vector<Bytes>{b1.Footer.Hash});
  EXPECT_FALSE(FindMessage(a2.Footer.Hash, a.channel)) << "no event stored";
}

// Inbound integration messages are unsigned: one whose content cannot be opened or read is
// kept as undecryptable between the regular messages around it, the cause logged, and the
// batch goes on.
TEST_F(StoreContainerTest, AnUnreadableIntegrationMessageDoesNotStopTheChannel) {
  ChannelEvents ch = MakeChannel("integrations");
  StoreOk(ch.events);
  struct Case {
    const char* name;
    Bytes content;         // the message's encrypted content
    const char* logged;    // the failure's step in the log line
  };
  const Case cases[] = {
      {"not sealed to the channel's integration key", RandomBytes(120),
       "error: decryptInboundIntegrationMessageContent failed: keypair.DecryptWithSecretKey failed: "},
      {"no JSON", SealForIntegration(ch, "not json"), "error: json.Unmarshal failed: "},
      {"data that is no JSON object",
       SealForIntegration(
           ch, MustOk(types::MarshalInboundIntegrationMessageContent({"hi", "[1, 2]"}), "Marshal")),
       "error: serializer.NewJSONSerializerFromData failed: "},
  };
  Bytes prev;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = Message(*bob_->signer, ch, TextBody(ch, "before"), prev);
    auto bad = IntegrationMessageWithContent(ch, c.content, before.Footer.Hash);
    auto after = Message(*carol_->signer, ch, TextBody(ch, "after"), bad.Footer.Hash);
    prev = after.Footer.Hash;

    auto log = dbutil::testing::LogCapture::Install();
    auto stored = backend_->StoreContainer(ContainerOf({before, bad, after}));
    dbutil::testing::LogCapture::Uninstall();
    ASSERT_TRUE(stored) << stored.error().Text();
    EXPECT_EQ(log->Count(c.logged), 1) << "the cause is logged";

    auto kept = FindMessage(bad.Footer.Hash, ch.channel);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Text, "* MESSAGE DECRYPTION ERROR *");
    EXPECT_TRUE(kept->Data.empty());
    EXPECT_TRUE(kept->IsInboundIntegrationMessage());
    auto first = FindMessage(before.Footer.Hash, ch.channel);
    auto last = FindMessage(after.Footer.Hash, ch.channel);
    ASSERT_TRUE(first && last);
    EXPECT_EQ(first->Text, "before");
    EXPECT_EQ(last->Text, "after");
  }
}

TEST_F(StoreContainerTest, EmptyContainerCommitsAnEmptyWrite) {
  Batches();
  auto stored = backend_->StoreContainer(container::Container{});
  ASSERT_TRUE(stored) << stored.error().Text();
  for (const auto& batch : Batches()) EXPECT_TRUE(batch.empty());
}

TEST_F(StoreContainerTest, SingleEventInTheCallersWrite) {
  auto profile = MustOk(construct::ProfileEvent(*bob_->signer, "status", "busy"), "profile");
  Receive(profile);
  InWrite([&](WriteTx& tx) {
    auto stored = backend_->StoreEvent(tx, profile);
    EXPECT_TRUE(stored) << stored.error().Text();
  });
  EXPECT_TRUE(backend_->FindProfileRowByHash(profile.Footer.Hash));

  auto unknown = profile;
  unknown.Header.AuthorHash = RandomBytes(32);
  unknown.Footer.Hash = unknown.hash();
  quorerr::StoreEventError failed;
  InWrite([&](WriteTx& tx) { EXPECT_FALSE(backend_->StoreEvent(tx, unknown, &failed)); });
  EXPECT_EQ(failed.Index, 0);
  EXPECT_EQ(failed.EventType, "EventPartProfile");
}

}  // namespace
}  // namespace quor::client_backend::testing
