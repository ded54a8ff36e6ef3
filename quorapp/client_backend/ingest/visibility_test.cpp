// What other tasks see of a batch while it is being stored: no message of a batch before
// every signature of the batch has passed, through no cache and no connection, also while
// its messages are stored ahead of their signature checks.

#include "quorapp/client_backend/hex_text.h"
#include "quorapp/client_backend/ingest/container_storer.h"
#include "quorlib/events/categories.h"
#include "testing/store/ingest_world.h"

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace quor::client_backend::testing {
namespace {

using VisibilityTest = IngestFixture;

// Batches of many messages of one author in one chain (every signature checked, in batch
// order, so the broken one is stored ahead of its verdict unless it is the first), one
// signature broken at the start, in the middle or at the end. Beside the storing task,
// readers look the batch's messages up by hash, ask for the channel's newest message, page
// the channel and search it, over and over. None of them may ever meet a message of such a
// batch. Then a whole batch stored ahead is visible, to each of those reads.
TEST_F(VisibilityTest, NoReaderSeesAMessageOfABatchBeforeItsSignaturesPass) {
  constexpr int kMessages = 600;
  constexpr int kRounds = 2;
  ChannelEvents ch = MakeChannel("visibility");
  StoreOk(ch.events);
  // A few messages stored before, so that the readers have something to find.
  Bytes tip;
  {
    events::EventBucket first;
    for (int i = 0; i < 5; ++i) {
      first.push_back(
          Message(*bob_->signer, ch, TextBody(ch, "checked " + std::to_string(i)), tip));
      tip = first.back().Footer.Hash;
    }
    StoreOk(first);
  }

  struct Batch {
    events::EventBucket bucket;
    int broken;
  };
  std::vector<Batch> batches;
  std::set<Bytes> unverified;  // the hashes of every message of those batches
  std::vector<Bytes> lookups;
  for (int round = 0; round < kRounds; ++round) {
    for (int broken : {0, kMessages / 2, kMessages - 1}) {
      Batch b{{}, broken};
      Bytes prev = tip;  // each is undone, so each follows the same tip
      for (int i = 0; i < kMessages; ++i) {
        auto m = Message(*bob_->signer, ch, TextBody(ch, "unverified " + std::to_string(i)), prev);
        if (i == broken) {
          m.Footer.Signature[3] ^= 1;
          m.Footer.Hash = m.hash();
        }
        prev = m.Footer.Hash;
        unverified.insert(m.Footer.Hash);
        lookups.push_back(m.Footer.Hash);
        b.bucket.push_back(std::move(m));
      }
      batches.push_back(std::move(b));
    }
  }

  std::atomic<bool> stop{false};
  std::mutex seenMu;
  std::map<std::string, int> seen;  // sightings by the read that made them; under seenMu
  std::string first;                // the first sighting; under seenMu
  std::atomic<int> reads{0};
  auto met = [&](const char* how, BytesView hash) {
    std::lock_guard lock(seenMu);
    if (first.empty()) first = std::string(how) + " " + LowerHex(hash);
    ++seen[how];
  };
  auto reader = [&](int which) {
    std::mt19937 pick(static_cast<unsigned>(which));
    while (!stop.load()) {
      for (int step = 0; step < 4; ++step) {
        switch ((which + step) % 4) {
          case 0: {
            const Bytes& hash = lookups[pick() % lookups.size()];
            if (auto row = backend_->FindMessageRowByHash(hash, ch.channel); row)
              met("FindMessageRowByHash", hash);
            break;
          }
          case 1: {
            auto last = backend_->LatestMessageInChannelForCategory(ch.channel,
                                                                    events::MessageCategoryRegular);
            if (last && unverified.contains((*last)->Id)) met("newest", (*last)->Id);
            break;
          }
          case 2: {
            auto page =
                backend_->EnumerateMessages(ch.channel, {{"type", "limit"}, {"limit", "20"}});
            if (page) {
              for (const auto& row : *page) {
                if (unverified.contains(row->Id)) met("page", row->Id);
              }
            }
            break;
          }
          case 3: {
            auto found = backend_->SearchMessages(ch.channel, "unverified");
            if (found) {
              for (const auto& row : *found) met("search", row->Id);
            }
            break;
          }
        }
        ++reads;
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader, i);

  for (const Batch& b : batches) {
    SCOPED_TRACE(b.broken);
    auto storer = ContainerStorer::New(*backend_, b.bucket);
    ASSERT_TRUE(storer);
    ASSERT_EQ((*storer)->allSigChecks().size(), static_cast<size_t>(kMessages));
    quorerr::StoreEventError failed;
    ASSERT_FALSE(backend_->StoreEventBucket(b.bucket, &failed));
    EXPECT_EQ(failed.Index, b.broken);
    EXPECT_EQ(failed.ErrorMessage.rfind("VerifySignature() failed: ", 0), 0u)
        << failed.ErrorMessage;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  if (!seen.empty()) {
    std::string counts;
    for (const auto& [how, n] : seen) counts += " " + how + ": " + std::to_string(n);
    ADD_FAILURE() << "readers met messages of batches that failed their checks:" << counts
                  << "; the first: " << first;
  }

  // A batch whose signatures all pass is stored ahead and then seen whole.
  events::EventBucket good;
  Bytes prev = tip;
  for (int i = 0; i < 100; ++i) {
    good.push_back(Message(*bob_->signer, ch, TextBody(ch, "passed " + std::to_string(i)), prev));
    prev = good.back().Footer.Hash;
  }
  auto storer = ContainerStorer::New(*backend_, good);
  ASSERT_TRUE(storer);
  auto tx = MustOk((*storer)->StartTx(), "StartTx");
  auto stored = (*storer)->Store(*tx);
  ASSERT_TRUE(tx->Close());
  ASSERT_TRUE(stored) << stored.error().Error();
  EXPECT_TRUE((*storer)->storedAhead());
  for (const auto& m : good) EXPECT_TRUE(backend_->FindMessageRowByHash(m.Footer.Hash, ch.channel));
  auto last =
      backend_->LatestMessageInChannelForCategory(ch.channel, events::MessageCategoryRegular);
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ((*last)->Id, good.back().Footer.Hash);
  auto page = backend_->EnumerateMessages(ch.channel, {{"type", "limit"}, {"limit", "1"}});
  ASSERT_TRUE(page && page->size() == 1u);
  EXPECT_EQ(page->front()->Id, good.back().Footer.Hash);
  auto found = backend_->SearchMessages(ch.channel, "passed");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->size(), 100u);
}

}  // namespace
}  // namespace quor::client_backend::testing
