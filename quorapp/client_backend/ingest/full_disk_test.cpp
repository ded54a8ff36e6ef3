// A database that fills up in the middle of a batch: the batch is stored whole or not at
// all, the caller hears of it, no cache keeps a row of it, and the same container stores
// whole, in one row batch, once there is room again.
//
// The room is a cap on the pages of one database of the central connection (max_page_count),
// raised page by page from the size the database has before the batch, so that the batch
// fails at every page it needs in turn: in the account database at the attachment rows of
// its message bodies, in the channel database at its messages, their full-text rows and
// their search side-table rows. A statement that meets the cap fails with SQLITE_FULL, and
// SQLite then rolls the whole transaction back.

#include "quorapp/client_backend/ingest/sig_checks.h"
#include "quorapp/client_backend/txmanager/notices.h"
#include "testing/store/ingest_world.h"

#include <iostream>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace quor::client_backend::testing {
namespace {

using Rows = std::vector<std::shared_ptr<Row>>;

class FullDiskTest : public IngestFixture {
 protected:
  void SetUp() override {
    IngestFixture::SetUp();
    if (HasFatalFailure()) return;
    queue_ = std::make_shared<NotificationQueue>(1024);
    backend_->RegisterNotificationChannel(queue_);
  }

  // The row batches sent since the last call (an empty write lets the last one out first).
  std::vector<Rows> Batches() {
    InWrite([](WriteTx&) {});
    std::vector<Rows> out;
    while (auto item = queue_->TryReceive()) {
      if (auto* batch = std::get_if<RowBatch>(&*item)) out.push_back(batch->rows);
    }
    return out;
  }

  // One number read on the central connection with the channel attached.
  int64_t Number(BytesView channel, const std::string& sql) {
    int64_t n = -1;
    InChannelWrite(channel, [&](WriteTx& tx) {
      auto read = tx.QueryRow(sql).Scan({&n});
      ASSERT_TRUE(read) << sql << ": " << read.error().Text();
    });
    return n;
  }
  void Run(BytesView channel, const std::string& sql) {
    InChannelWrite(channel, [&](WriteTx& tx) {
      auto done = tx.Exec(sql);
      ASSERT_TRUE(done) << sql << ": " << done.error().Text();
    });
  }

  // What the store holds of the channel: messages, their full-text and search side-table
  // rows, and the account's attachment rows.
  struct Held {
    int64_t messages, texts, searchAttachments, attachments;
    bool operator==(const Held&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Held& h) {
      return os << h.messages << " messages, " << h.texts << " texts, " << h.searchAttachments
                << " search attachments, " << h.attachments << " attachments";
    }
  };
  Held HeldOf(BytesView channel) {
    const std::string schema = backend_->channelSchemaName(channel);
    Held held{-1, -1, -1, -1};
    InChannelWrite(channel, [&](WriteTx& tx) {
      auto read =
          tx.QueryRow("select (select count(*) from " + schema +
                      ".message), (select count(*) from " + schema +
                      ".fts_message), (select count(*) from " + schema +
                      ".search_attachment), (select count(*) from main.attachment)")
              .Scan({&held.messages, &held.texts, &held.searchAttachments, &held.attachments});
      ASSERT_TRUE(read) << read.error().Text();
    });
    return held;
  }

  bool CachedMessage(BytesView hash, BytesView channel) {
    MessageRow shape;
    shape.Channel = Bytes(channel);
    shape.internals().backend = backend_.get();
    return internals().rowCache().Get(rowCacheKey(shape, hash)).has_value();
  }
  bool CachedAttachment(BytesView id) {
    AttachmentRow shape;
    return internals().rowCache().Get(rowCacheKey(shape, id)).has_value();
  }

  std::shared_ptr<NotificationQueue> queue_;
};

// A chain of messages of bob's, each with a body that lists attachments.
struct Batch {
  events::EventBucket messages;
  std::vector<TestAttachment> attachments;
};

TEST_F(FullDiskTest, ABatchThatFillsADatabaseIsStoredWholeOrNotAtAll) {
  ChannelEvents ch = MakeChannel("full");
  StoreOk(ch.events);
  const std::string channelSchema = backend_->channelSchemaName(ch.channel);
  Bytes prev;  // the newest stored message
  auto nextBatch = [&](size_t n, size_t attachments, int round) {
    Batch b;
    Bytes last = prev;
    for (size_t i = 0; i < n; ++i) {
      std::vector<TestAttachment> listed(attachments);
      b.attachments.insert(b.attachments.end(), listed.begin(), listed.end());
      auto m = Message(*bob_->signer, ch,
                       JSONBody(ch, Sprintf("round %d message %zu", round, i), listed), last);
      last = m.Footer.Hash;
      b.messages.push_back(m);
    }
    return b;
  };
  // Lays the channel's database out before the first cap on it.
  {
    Batch first = nextBatch(1, 1, 0);
    StoreOk(first.messages);
    prev = first.messages.back().Footer.Hash;
  }

  struct Case {
    const char* name;
    std::string schema;  // the database whose pages are capped
    size_t messages;     // at kParallelSignatureChecks and more, stored ahead of the checks
    size_t attachments;  // per message
  };
  const Case cases[] = {
      {"account database, checks first", "main", 12, 6},
      {"account database, stored ahead", "main", kParallelSignatureChecks + 2, 2},
      {"channel database, checks first", channelSchema, 12, 6},
      {"channel database, stored ahead", channelSchema, kParallelSignatureChecks + 2, 2},
  };
  int round = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int failedAt = 0;  // the number of caps the batch failed at
    // The cap meets the batch at each of its first four new pages, then at ever wider
    // steps, which still reach every part of the batch.
    for (int64_t extra = 0;; extra += 1 + extra / 2, ++round) {
      SCOPED_TRACE("pages beyond the database's size: " + std::to_string(extra));
      ASSERT_LT(extra, 1000) << "the batch never fit";
      Batch b = nextBatch(c.messages, c.attachments, round);
      const Held before = HeldOf(ch.channel);
      Batches();
      const int64_t pages = Number(ch.channel, "pragma " + c.schema + ".page_count");
      Run(ch.channel, Sprintf("pragma %s.max_page_count = %lld", c.schema.c_str(),
                              static_cast<long long>(pages + extra)));

      auto stored = backend_->StoreContainer(ContainerOf(b.messages));
      Run(ch.channel, "pragma " + c.schema + ".max_page_count = 1073741823");
      if (stored) {
        // The cap is out of the batch's way: the batch fits, and the rounds are done.
        EXPECT_EQ(Batches().size(), 1u);
        prev = b.messages.back().Footer.Hash;
        break;
      }
      ++failedAt;
      // The caller is told, and nothing of the batch is anywhere.
      EXPECT_EQ(HeldOf(ch.channel), before) << stored.error().Text();
      for (const Rows& batch : Batches()) EXPECT_TRUE(batch.empty()) << "rows announced";
      for (size_t i = 0; i < b.messages.size(); ++i) {
        const Bytes& hash = b.messages[i].Footer.Hash;
        EXPECT_FALSE(CachedMessage(hash, ch.channel)) << i;
        EXPECT_FALSE(backend_->FindMessageRowByHash(hash, ch.channel)) << i;
      }
      for (const TestAttachment& a : b.attachments) EXPECT_FALSE(CachedAttachment(a.id));
      auto newest =
          backend_->LatestMessageInChannelForCategory(ch.channel, events::MessageCategoryRegular);
      ASSERT_TRUE(newest) << newest.error().Text();
      EXPECT_EQ((*newest)->Id, prev) << "the newest-child cache kept a message of the batch";

      // With room again, the same container stores whole, in one row batch.
      auto again = backend_->StoreContainer(ContainerOf(b.messages));
      ASSERT_TRUE(again) << again.error().Text();
      const Held after = HeldOf(ch.channel);
      const int64_t n = static_cast<int64_t>(c.messages);
      const int64_t a = n * static_cast<int64_t>(c.attachments);
      EXPECT_EQ(after, (Held{before.messages + n, before.texts + n, before.searchAttachments + a,
                             before.attachments + a}));
      auto batches = Batches();
      ASSERT_EQ(batches.size(), 1u);
      EXPECT_EQ(batches[0].size(), (1 + c.attachments) * c.messages)
          << "each message and its attachment rows";
      auto last = backend_->FindMessageRowByHash(b.messages.back().Footer.Hash, ch.channel);
      ASSERT_TRUE(last) << last.error().Text();
      EXPECT_EQ((*last)->Text, Sprintf("round %d message %zu", round, c.messages - 1));
      prev = b.messages.back().Footer.Hash;
      if (HasFailure()) return;  // one round's account is enough
    }
    EXPECT_GT(failedAt, 2) << "the cap met the batch at several places";
    std::cerr << c.name << ": failed at " << failedAt << " caps\n";
  }
}

}  // namespace
}  // namespace quor::client_backend::testing
