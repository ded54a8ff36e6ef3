// What other tasks see of a batch while it is being stored: no message of a batch before
// every signature of the batch has passed, through no cache and no connection, also while
// its messages are stored ahead of their signature checks; and the reads that cannot meet
// a row of the batch do not wait for its verdicts.

#include "quorapp/client_backend/attachments/attachments.h"
#include "quorapp/client_backend/client_backend_internal.h"
#include "quorapp/client_backend/hex_text.h"
#include "quorapp/client_backend/ingest/container_storer.h"
#include "quorapp/client_backend/retention/retention.h"
#include "quorlib/events/categories.h"
#include "quorlib/quorerr/no_rows.h"
#include "testing/store/ingest_world.h"
#include "testing/store/test_rows.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quor::client_backend::testing {
namespace {

using VisibilityTest = IngestFixture;

// One kind of read a front end makes while a batch is stored, by the path it takes.
struct ReaderKind {
  const char* name;
  // True when it can return a row of the batch, and so may wait for the batch's verdicts;
  // false when it must not wait for them.
  bool mayWait;
  // The read: the ids of the messages or attachments it returned.
  std::function<Result<std::vector<Bytes>>()> read;
};

// The readers of the test, one task each, in lockstep with the storing task: at chosen
// moments while the messages are stored ahead of their checks (ContainerStorer's
// onStoredAhead), every reader makes one read, and the storing task goes on only once each
// of them has returned or waits behind the hold of the batch's reads (the manager counts
// those). So each path is tried inside that window in every run, whatever the timing.
class Readers {
 public:
  Readers(std::vector<ReaderKind> kinds, std::set<Bytes> unverified, TransactionManager& manager)
      : kinds_(std::move(kinds)), unverified_(std::move(unverified)), manager_(manager) {
    done_ = std::vector<int>(kinds_.size(), 0);
    for (size_t k = 0; k < kinds_.size(); ++k) tasks_.emplace_back([this, k] { Run(k); });
  }
  ~Readers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : tasks_) t.join();
  }

  // One read of every kind, now: returns once each has returned or waits behind a hold.
  // Then every kind that must not wait has returned.
  void Probe(const std::string& when) {
    int round;
    {
      std::lock_guard lock(mu_);
      round = ++round_;
    }
    cv_.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      size_t returned = 0;
      {
        std::lock_guard lock(mu_);
        for (int d : done_) returned += d == round ? 1 : 0;
      }
      if (returned + manager_.readsWaiting() == kinds_.size()) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << when << ": the readers neither returned nor waited";
        return;
      }
      std::this_thread::yield();
    }
    ++probes_;
    std::lock_guard lock(mu_);
    for (size_t k = 0; k < kinds_.size(); ++k) {
      if (!kinds_[k].mayWait && done_[k] != round) {
        ++waited_[kinds_[k].name];
        if (firstWait_.empty()) firstWait_ = std::string(kinds_[k].name) + " " + when;
      }
    }
  }

  // Waits until every reader has returned from its last read.
  void Settle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      for (int d : done_)
        if (d != round_) return false;
      return true;
    });
  }

  int probes() const { return probes_.load(); }
  // Failures of the test so far, as one text (empty: none).
  std::string Failures() {
    std::lock_guard lock(mu_);
    std::string out;
    if (!seen_.empty()) {
      out += "readers met messages of a batch before its verdicts:";
      for (const auto& [how, n] : seen_) out += " " + how + ": " + std::to_string(n);
      out += "; the first: " + first_ + ". ";
    }
    if (!waited_.empty()) {
      out += "reads that cannot return a row of the batch waited for its verdicts:";
      for (const auto& [how, n] : waited_) out += " " + how + ": " + std::to_string(n);
      out += "; the first: " + firstWait_ + ". ";
    }
    for (const auto& [how, err] : errors_) out += how + " failed: " + err + ". ";
    return out;
  }

 private:
  void Run(size_t k) {
    int seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || round_ > seen; });
        if (stop_) return;
        seen = round_;
      }
      auto ids = kinds_[k].read();
      std::lock_guard lock(mu_);
      if (!ids) {
        errors_.emplace(kinds_[k].name, ids.error().Text());
      } else {
        for (const Bytes& id : *ids) {
          if (!unverified_.contains(id)) continue;
          ++seen_[kinds_[k].name];
          if (first_.empty()) first_ = std::string(kinds_[k].name) + " " + LowerHex(id);
        }
      }
      done_[k] = seen;
      cv_.notify_all();
    }
  }

  const std::vector<ReaderKind> kinds_;
  const std::set<Bytes> unverified_;
  TransactionManager& manager_;
  std::atomic<int> probes_{0};
  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  bool stop_ = false;
  int round_ = 0;
  std::vector<int> done_;  // per kind: the round of its last returned read
  std::map<std::string, int> seen_, waited_;
  std::map<std::string, std::string> errors_;
  std::string first_, firstWait_;
  std::vector<std::thread> tasks_;
};

Result<std::vector<Bytes>> IdsOf(const Result<std::vector<std::shared_ptr<MessageRow>>>& rows) {
  if (!rows) return Fail(rows.error());
  std::vector<Bytes> ids;
  for (const auto& row : *rows) ids.push_back(row->Id);
  return ids;
}

// Batches of many messages of one author in one chain (every signature checked, in batch
// order, so that the messages are stored ahead of the broken one's verdict), one signature
// broken in the middle or at the end. Some batches start with a message that lists an
// attachment, whose row goes into the account database. Beside the storing task, one
// reader per path: the channel's newest message (newest-child cache), a look-up of a
// message the batch has just stored (row cache, then the channel's database), a page and a
// search of the batch's channel, a page of another channel attached to the same
// connection, a key look-up and the attachment rows in the account database. None may
// meet a row of such a batch, and the last three must not wait for its verdicts. Then a
// whole batch stored ahead is visible to each read of the batch's channel.
TEST_F(VisibilityTest, NoReaderMeetsABatchBeforeItsVerdictsAndOthersDoNotWait) {
  constexpr int kMessages = 600;
  ChannelEvents ch = MakeChannel("visibility");
  StoreOk(ch.events);
  ChannelEvents other = MakeChannel("elsewhere");
  StoreOk(other.events);
  // A few messages stored before, so that the readers have something to find; the other
  // channel's write leaves its database attached to the central connection.
  Bytes tip;
  {
    events::EventBucket first;
    for (int i = 0; i < 5; ++i) {
      first.push_back(
          Message(*bob_->signer, ch, TextBody(ch, "checked " + std::to_string(i)), tip));
      tip = first.back().Footer.Hash;
    }
    StoreOk(first);
    StoreOk({Message(*bob_->signer, other, TextBody(other, "elsewhere"), Bytes())});
  }

  struct Batch {
    events::EventBucket bucket;
    int broken;
    bool attachmentFirst;
  };
  std::vector<Batch> batches;
  std::set<Bytes> unverified;  // every message and attachment id of those batches
  for (int round = 0; round < 2; ++round) {
    for (auto [broken, attachmentFirst] :
         {std::pair{kMessages / 2, false}, {kMessages - 1, false}, {kMessages - 1, true}}) {
      Batch b{{}, broken, attachmentFirst};
      Bytes prev = tip;  // each is undone, so each follows the same tip
      for (int i = 0; i < kMessages; ++i) {
        const std::string text = "unverified " + std::to_string(i);
        Bytes body = TextBody(ch, text);
        if (i == 0 && attachmentFirst) {
          TestAttachment a;
          unverified.insert(a.id);
          body = JSONBody(ch, text, {a});
        }
        auto m = Message(*bob_->signer, ch, body, prev);
        if (i == broken) {
          m.Footer.Signature[3] ^= 1;
          m.Footer.Hash = m.hash();
        }
        prev = m.Footer.Hash;
        unverified.insert(m.Footer.Hash);
        b.bucket.push_back(std::move(m));
      }
      batches.push_back(std::move(b));
    }
  }

  std::atomic<const Bytes*> lastStoredAhead{nullptr};
  const Bytes keyRing = bob_->KeyRingHash();
  std::vector<ReaderKind> kinds = {
      {"newest message of the batch's channel", true,
       [&]() -> Result<std::vector<Bytes>> {
         auto last = backend_->LatestMessageInChannelForCategory(ch.channel,
                                                                 events::MessageCategoryRegular);
         if (!last) return Fail(last.error());
         return std::vector<Bytes>{(*last)->Id};
       }},
      {"look-up of a message the batch stored", true,
       [&]() -> Result<std::vector<Bytes>> {
         const Bytes* hash = lastStoredAhead.load();
         if (hash == nullptr) return std::vector<Bytes>{};
         auto row = backend_->FindMessageRowByHash(*hash, ch.channel);
         if (!row) return std::vector<Bytes>{};
         return std::vector<Bytes>{(*row)->Id};
       }},
      {"page of the batch's channel", true,
       [&] {
         return IdsOf(
             backend_->EnumerateMessages(ch.channel, {{"type", "limit"}, {"limit", "20"}}));
       }},
      {"search of the batch's channel", true,
       [&] { return IdsOf(backend_->SearchMessages(ch.channel, "unverified")); }},
      {"page of another channel", false,
       [&] {
         return IdsOf(
             backend_->EnumerateMessages(other.channel, {{"type", "limit"}, {"limit", "20"}}));
       }},
      {"key look-up in the account database", false,
       [&]() -> Result<std::vector<Bytes>> {
         QUOR_TRY_ASSIGN(auto tx, backend_->StartReadTransaction());
         Bytes key;
         auto found = tx->QueryRow("select sig_public_key from account_keyring where id = ?",
                                   {dbutil::Blob(keyRing)})
                          .Scan({dbutil::Dest::Blob(&key)});
         (void)tx->Close();
         if (!found) return Fail(found.error());
         return std::vector<Bytes>{};
       }},
      {"attachment rows in the account database", false,
       [&]() -> Result<std::vector<Bytes>> {
         QUOR_TRY_ASSIGN(auto tx, backend_->StartReadTransaction());
         std::vector<Bytes> ids;
         auto rows = tx->Query("select id from attachment order by rowid");
         while (rows && rows->Next().value_or(false)) {
           Bytes id;
           if (rows->Scan({dbutil::Dest::Blob(&id)})) ids.push_back(id);
         }
         (void)tx->Close();
         return ids;
       }},
  };
  Readers readers(kinds, unverified, BackendInternals(*backend_).manager());

  for (const Batch& b : batches) {
    SCOPED_TRACE(Sprintf("broken %d%s", b.broken, b.attachmentFirst ? ", attachment first" : ""));
    // A batch whose checks all end before its first message was stored ahead is tried
    // again (the test needs the window); one that starts with an attachment row is never
    // stored ahead (the account database's reads are not held), so it is tried once.
    for (int attempt = 0; attempt < 10; ++attempt) {
      const int probesBefore = readers.probes();
      auto storer = ContainerStorer::New(*backend_, b.bucket);
      ASSERT_TRUE(storer);
      ASSERT_EQ((*storer)->allSigChecks().size(), static_cast<size_t>(kMessages));
      (*storer)->onStoredAhead([&](size_t i) {
        if (i != 0 && i != 1 && i != 40 && i != 200) return;
        lastStoredAhead = &b.bucket[i].Footer.Hash;
        readers.Probe("after message " + std::to_string(i));
      });
      auto tx = MustOk((*storer)->StartTx(), "StartTx");
      auto stored = (*storer)->Store(*tx);
      ASSERT_TRUE(tx->Close());
      readers.Settle();
      lastStoredAhead = nullptr;
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error().Index, b.broken);
      EXPECT_EQ(stored.error().ErrorMessage.rfind("VerifySignature() failed: ", 0), 0u)
          << stored.error().ErrorMessage;
      if (b.attachmentFirst || readers.probes() > probesBefore) break;
    }
  }
  readers.Probe("after the batches");
  readers.Settle();
  EXPECT_GE(readers.probes(), 4 + 1) << "each batch without an attachment was probed";
  const std::string failures = readers.Failures();
  EXPECT_TRUE(failures.empty()) << failures;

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

// A reader of another task held inside its read, between reading a row and putting it into
// a cache.
class HeldReader {
 public:
  virtual ~HeldReader() = default;
  // Waits until the reader is held, having read its row: its error when it ended before.
  virtual Result<void> Held() = 0;
  // Lets it go on and waits until it has returned: its outcome.
  virtual Result<void> Finish() = 0;
};

// A read of another task that puts the row it read into the row cache, held between reading
// the row from the database and putting it there: a look-up by hash on a miss
// (ClientBackend::getFromTable), or a page of a table (Rows). Its read (of the row's channel
// database, or of the account database) stays open until Resume, and the row goes into the
// cache then.
class HeldLookUp final : public HeldReader {
 public:
  // The look-up of the row of `row`'s type with id `hash`.
  HeldLookUp(ClientBackend& backend, std::shared_ptr<Row> row, Bytes hash)
      : HeldLookUp(backend, std::move(row), "where id = ?", {OwnedArg::Blob(hash)}) {}
  // The first row of `row`'s table that `clause` selects with `args`.
  HeldLookUp(ClientBackend& backend, std::shared_ptr<Row> row, std::string clause, ArgList args)
      : task_([this, &backend, row = std::move(row), clause = std::move(clause),
               args = std::move(args)] {
          BackendInternals internals(backend);
          row->internals().backend = &backend;
          const std::string table = row->getTableName();
          auto tx = backend.StartReadTransactionForChannel(SchemaOf(table));
          if (!tx) {
            read_.set_value(Fail(tx.error()));
            return;
          }
          read_.set_value([&]() -> Result<void> {
            auto rows = (*tx)->Query(row->selectCmdWhere(table, clause), args.Views());
            if (!rows) return Fail(rows.error());
            QUOR_TRY_ASSIGN(bool found, rows->Next());
            if (!found) return Fail("the row is not in the database");
            return rows->Scan(ToDests(row->columnValues()));
          }());
          resumed_.get_future().wait();
          internals.cacheRow(rowCacheKey(*row, row->GetHash()), row);
          (void)(*tx)->Close();
        }) {}
  ~HeldLookUp() override {
    Resume();
    if (task_.joinable()) task_.join();
  }
  // Waits until the row has been read (or the read failed).
  Result<void> Read() { return readResult_.get(); }
  void Resume() {
    if (!resumedOnce_) resumed_.set_value();
    resumedOnce_ = true;
  }

  Result<void> Held() override { return Read(); }
  Result<void> Finish() override {
    Resume();
    task_.join();
    return Ok();
  }

 private:
  std::promise<Result<void>> read_;
  std::future<Result<void>> readResult_ = read_.get_future();
  std::promise<void> resumed_;
  bool resumedOnce_ = false;
  std::thread task_;  // last: it uses the members above
};

// A batch that brings a new account and its key ring and stores its messages ahead of
// their signature checks, one of which fails; the rollback to the savepoint of the messages
// stored ahead fails too (an authorizer denies it), so the write fails as a whole
// (WriteTx::End) and nothing of it stays. The reads of the account database are not held
// back meanwhile: another task's look-up reads the batch's key ring there while the
// messages are stored ahead, and puts it into the row cache only after the write was
// rolled back and the caches emptied. The write's close forgets the batch's rows once that
// read has closed, so no look-up answers the key ring, which is not stored.
TEST_F(VisibilityTest, ARowALookUpReadBesideAWriteThatFailedIsNotServedAfterIt) {
  constexpr int kMessages = 600;
  AheadRollbackRefused refused(*backend_);

  ChannelEvents ch = MakeChannel("failed whole");
  StoreOk(ch.events);
  const auto first = Message(*bob_->signer, ch, TextBody(ch, "stored"), Bytes());
  StoreOk({first});

  // A batch whose checks all end before its first message was stored ahead is tried again,
  // with another new account (that one was stored).
  bool reached = false;
  for (int attempt = 0; attempt < 10 && !reached; ++attempt) {
    SCOPED_TRACE(attempt);
    auto dave = MakePeer(ServerHash(), "dave" + std::to_string(attempt));
    events::EventBucket bucket{dave->account, dave->keyRing};
    Bytes prev = first.Footer.Hash;
    for (int i = 0; i < kMessages; ++i) {
      bucket.push_back(Message(*bob_->signer, ch, TextBody(ch, "lost " + std::to_string(i)), prev));
      prev = bucket.back().Footer.Hash;
    }
    bucket.back().Footer.Signature[5] ^= 1;  // found last: the others are stored ahead of it
    bucket.back().Footer.Hash = bucket.back().hash();

    std::optional<HeldLookUp> lookUp;
    auto storer = ContainerStorer::New(*backend_, bucket);
    ASSERT_TRUE(storer);
    (*storer)->onStoredAhead([&](size_t i) {
      if (i != 0) return;
      lookUp.emplace(*backend_, std::make_shared<AccountKeyRingRow>(), dave->KeyRingHash());
      auto read = lookUp->Read();
      EXPECT_TRUE(read) << "the look-up beside the write: " << read.error().Text();
    });
    auto tx = MustOk((*storer)->StartTx(), "StartTx");
    auto stored = (*storer)->Store(*tx);
    if (lookUp) lookUp->Resume();  // the write has ended: the row goes into the cache
    auto closed = tx->Close();
    const bool heldALookUp = lookUp.has_value();
    lookUp.reset();
    ASSERT_FALSE(stored);
    if (!heldALookUp) {
      EXPECT_EQ(stored.error().Index, kMessages - 1) << stored.error().Error();
      continue;
    }
    reached = true;
    ASSERT_GT(refused.refusals(), 0);
    ASSERT_FALSE(closed);
    EXPECT_NE(closed.error().Text().find("ROLLBACK TO verify_ahead failed: not authorized"),
              std::string::npos)
        << closed.error().Text();
    auto ring = backend_->FindAccountKeyRingRowByHash(dave->KeyRingHash());
    ASSERT_FALSE(ring) << "a look-up answers the key ring of the write that failed";
    EXPECT_TRUE(quorerr::IsNotFound(ring.error())) << ring.error().Text();
  }
  EXPECT_TRUE(reached) << "no batch was stored ahead of its checks";
}

// A write that stores a new account and its key ring and then discards what it stored
// (WriteTx::Discard, as the creation of an account or a device does after a step that
// failed). The reads of the account database are not held back meanwhile: another task's
// look-up reads the key ring beside the write before the discard, and puts it into the row
// cache only after the discard had emptied the caches. The write's close forgets the
// discarded rows once that read has closed, whatever the write does after the discard, so
// no look-up answers the key ring, which is not stored.
TEST_F(VisibilityTest, ARowALookUpReadBesideADiscardedWriteIsNotServedAfterIt) {
  struct Case {
    const char* name;
    const char* user;  // the account the write stores and discards
    // What the write does between the discard and its close.
    std::function<void(WriteTx&)> after;
    bool commits;  // whether its close commits
  };
  std::unique_ptr<Peer> erin;  // stored after the discard ("stores more and commits")
  const std::vector<Case> cases = {
      {"closes at once", "dave", [](WriteTx&) {}, true},
      {"stores more and commits", "frank",
       [&](WriteTx& tx) {
         erin = MakePeer(ServerHash(), "erin");
         MustOk(backend_->StoreEvent(tx, erin->account), "StoreEvent erin");
       },
       true},
      {"discards again", "grace", [](WriteTx& tx) { MustOk(tx.Discard(), "the second Discard"); },
       true},
      {"then fails as a whole", "heidi",
       [](WriteTx& tx) { MustOk(tx.End(Error::New("failed after the discard")), "End"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = MakePeer(ServerHash(), c.user);
    auto tx = MustOk(backend_->StartWriteTransaction(), "StartWriteTransaction");
    MustOk(backend_->StoreEvent(*tx, peer->account), "StoreEvent account");
    MustOk(backend_->StoreEvent(*tx, peer->keyRing), "StoreEvent key ring");

    std::optional<HeldLookUp> lookUp(std::in_place, *backend_,
                                     std::make_shared<AccountKeyRingRow>(), peer->KeyRingHash());
    auto read = lookUp->Read();
    ASSERT_TRUE(read) << "the look-up beside the write: " << read.error().Text();
    ASSERT_TRUE(tx->Discard());
    lookUp->Resume();  // the caches were emptied: the row goes into the cache now
    c.after(*tx);
    auto closed = tx->Close();  // once the look-up's read has closed
    lookUp.reset();
    EXPECT_EQ(closed.has_value(), c.commits) << (closed ? "" : closed.error().Text());

    auto ring = backend_->FindAccountKeyRingRowByHash(peer->KeyRingHash());
    EXPECT_FALSE(ring) << "a look-up answers the key ring the write discarded";
    if (!ring) EXPECT_TRUE(quorerr::IsNotFound(ring.error())) << ring.error().Text();
    if (erin) {
      EXPECT_TRUE(backend_->FindAccountByHash(erin->AccountHash()))
          << "the account stored after the discard";
      erin.reset();
    }
  }
}

// Where a task is held: the first task that reaches Hold waits there until Resume (later
// ones pass), and the test waits for it to get there or to end.
class Gate {
 public:
  void Hold() {
    std::unique_lock lock(mu_);
    if (held_) return;
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return resumed_; });
  }
  void Resume() {
    std::lock_guard lock(mu_);
    resumed_ = true;
    cv_.notify_all();
  }
  void End(Result<void> result) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    cv_.notify_all();
  }
  // Waits until a task is held or the held task's work has ended: true when held.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ || result_.has_value(); });
    return held_;
  }
  Result<void> WaitEnd() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  bool held_ = false;
  bool resumed_ = false;
  std::optional<Result<void>> result_;
};

// A key ring row whose second GetHash waits at a gate. An at-time read asks each row's hash
// twice: for the row cache, inside its read, and for its list, after the read has closed.
class GatedKeyRingRow final : public AccountKeyRingRow {
 public:
  explicit GatedKeyRingRow(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  Bytes GetHash() const override {
    if (++asked_ == 2) gate_->Hold();
    return Id;
  }

 private:
  std::shared_ptr<Gate> gate_;
  mutable std::atomic<int> asked_{0};
};

// The text AccountKeyRingRowAtTime reads an account's key rings with, newest first.
constexpr std::string_view kKeyRingsNewestFirst = "where parent=? order by creation_time desc";

// A look-up of an account's key ring list by another task (ClientBackend::atTimeListFor on
// a miss), held after its read has closed and before it puts the list into the at-time
// cache, until Finish.
class HeldAtTimeLookUp {
 public:
  HeldAtTimeLookUp(ClientBackend& backend, BytesView account)
      : task_([this, &backend, account = Bytes(account)] {
          auto list = BackendInternals(backend).atTimeListFor(
              [gate = gate_] { return std::make_shared<GatedKeyRingRow>(gate); },
              keyRingAtTimeKey(account), kKeyRingsNewestFirst, {OwnedArg::Blob(account)});
          gate_->End(list ? Ok() : Result<void>(Fail(list.error())));
        }) {}
  ~HeldAtTimeLookUp() {
    gate_->Resume();
    task_.join();
  }
  // Waits until the look-up has read its list and is held; false when it ended before.
  bool Held() { return gate_->WaitHeld(); }
  // Lets the look-up put its list, and waits until it has returned: its outcome.
  Result<void> Finish() {
    gate_->Resume();
    return gate_->WaitEnd();
  }

 private:
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::thread task_;  // last: it uses the members above
};

// An account's key rings, read by another task's at-time look-up beside a write that
// changes them, the look-up held after its read has closed until before or until after the
// write's close, when it puts its list into the at-time cache. However the write ends, the
// look-ups after its close answer the key rings as stored: never a newer ring the write
// failed, discarded or ended (which the look-up's read saw beside it), nor the older ring
// when the write committed a newer one after that read.
TEST_F(VisibilityTest, AnAtTimeListReadBesideAWriteIsNotServedStaleAfterItsClose) {
  // A deferred foreign key is checked by COMMIT only: a row in `commit_guard` fails it.
  InWrite([](WriteTx& tx) {
    ASSERT_TRUE(tx.Exec("create table commit_guard_parent (id integer primary key)"));
    ASSERT_TRUE(
        tx.Exec("create table commit_guard (p integer references commit_guard_parent (id) "
                "deferrable initially deferred)"));
  });
  auto storeRow = [&](WriteTx& tx, std::shared_ptr<Row> row) {
    auto stored = internals().storeRow(tx, std::move(row));
    ASSERT_TRUE(stored) << stored.error().Text();
    EXPECT_TRUE(*stored);
  };
  struct Case {
    const char* name;
    // Whether the write stores the newer ring before the look-up reads (else after it).
    bool newerBeforeTheRead;
    // What the write does after the look-up's read and before its close (`newer`: the
    // newer ring).
    std::function<void(WriteTx& tx, std::shared_ptr<Row> newer)> afterTheRead;
    bool commits;     // whether its close commits
    bool newerStays;  // whether the newer ring is stored in the end
  };
  const std::vector<Case> cases = {
      {"its COMMIT fails", true,
       [](WriteTx& tx, std::shared_ptr<Row>) {
         MustOk(tx.Exec("insert into commit_guard (p) values (1)"), "insert into commit_guard");
       },
       false, false},
      {"its rows are discarded, then it commits", true,
       [](WriteTx& tx, std::shared_ptr<Row>) { MustOk(tx.Discard(), "Discard"); }, true, false},
      {"it is ended with End", true,
       [](WriteTx& tx, std::shared_ptr<Row>) { MustOk(tx.End(Error::New("ended")), "End"); }, false,
       false},
      {"it commits a newer ring stored after the read", false,
       [&](WriteTx& tx, std::shared_ptr<Row> newer) { storeRow(tx, std::move(newer)); }, true,
       true},
  };
  int accounts = 0;
  for (const Case& c : cases) {
    for (bool putAfterTheClose : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (putAfterTheClose ? ", put after the close" : ", put before the close"));
      ++accounts;
      const Bytes account = Id(accounts, 'a');
      const auto older = MakeKeyRing(Id(accounts, 'o'), account, 100);
      const auto newer = MakeKeyRing(Id(accounts, 'n'), account, 200);
      Store(older);

      auto tx = MustOk(backend_->StartWriteTransaction(), "StartWriteTransaction");
      if (c.newerBeforeTheRead) storeRow(*tx, newer);
      std::optional<HeldAtTimeLookUp> lookUp(std::in_place, *backend_, account);
      if (!lookUp->Held()) {
        auto ended = lookUp->Finish();
        FAIL() << "the look-up ended before its put" << (ended ? "" : ": " + ended.error().Text());
      }
      c.afterTheRead(*tx, newer);
      Result<void> put = Ok();
      if (!putAfterTheClose) put = lookUp->Finish();
      auto closed = tx->Close();
      if (putAfterTheClose) put = lookUp->Finish();
      lookUp.reset();
      ASSERT_TRUE(put) << "the look-up beside the write: " << put.error().Text();
      EXPECT_EQ(closed.has_value(), c.commits) << (closed ? "" : closed.error().Text());

      auto ring = backend_->AccountKeyRingRowAtTime(*MakeAccount(account), 250);
      if (!ring) {
        ADD_FAILURE() << "the key ring in force at 250: " << ring.error().Text();
        continue;
      }
      EXPECT_EQ(LowerHex((*ring)->Id), LowerHex(c.newerStays ? newer->Id : older->Id))
          << "the key ring in force at 250 (the older ring: " << LowerHex(older->Id) << ")";
    }
  }
}

// A message row that waits at a gate when it is first asked for its channel after it was
// read (its fields handed out as the targets of a read): a look-up asks so to key the row
// cache, after the scan and before the put (ClientBackend::readFromTable).
class GatedMessageRow final : public MessageRow {
 public:
  explicit GatedMessageRow(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  std::vector<ColumnRef> columnValues() override {
    read_.store(true);
    return MessageRow::columnValues();
  }
  const Bytes* rowChannel() const override {
    if (read_.load()) gate_->Hold();
    return MessageRow::rowChannel();
  }

 private:
  std::shared_ptr<Gate> gate_;
  std::atomic<bool> read_{false};
};

// A look-up of a channel's newest regular message by another task (ClientBackend::
// getLastChildFromTable on a miss of the newest-child cache), held after it has read the
// message from the database and before it puts it into the row cache, until Finish; then
// it enters it into the newest-child cache unless that cache changed since its miss.
class HeldNewestMessage final : public HeldReader {
 public:
  HeldNewestMessage(ClientBackend& backend, BytesView channel)
      : task_([this, &backend, channel = Bytes(channel)] {
          auto child = std::make_shared<GatedMessageRow>(gate_);
          child->Channel = channel;
          child->Category = events::MessageCategoryRegular;
          child->internals().backend = &backend;
          auto newest = BackendInternals(backend).getLastChildFromTable(child);
          gate_->End(newest ? Ok() : Result<void>(Fail(newest.error())));
        }) {}
  ~HeldNewestMessage() override {
    gate_->Resume();
    task_.join();
  }
  Result<void> Held() override {
    if (gate_->WaitHeld()) return Ok();
    auto ended = gate_->WaitEnd();
    return ended ? Result<void>(Fail("the look-up ended before its put")) : ended;
  }
  Result<void> Finish() override {
    gate_->Resume();
    return gate_->WaitEnd();
  }

 private:
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::thread task_;  // last: it uses the members above
};

// Asks for reads of the account database on a task of its own, each closed at once, until
// one waits to be served: a read waits only while a write waits for the open reads to
// close. The constructor returns then; the read that waited is closed once served.
class WaitingWriteProbe {
 public:
  explicit WaitingWriteProbe(ClientBackend& backend)
      : task_([this, &backend] {
          while (!found_.load()) {
            auto tx = backend.StartReadTransaction();
            if (!tx) return;
            (void)(*tx)->Close();
          }
        }) {
    TransactionManager& manager = BackendInternals(backend).manager();
    while (manager.readsWaiting() == 0) std::this_thread::yield();
    found_.store(true);
  }
  ~WaitingWriteProbe() { task_.join(); }

 private:
  std::atomic<bool> found_{false};
  std::thread task_;  // last: it uses the member above
};

// The newest regular messages of a channel, newest first, as a page of the channel reads
// them (ClientBackend::EnumerateMessages).
constexpr std::string_view kNewestMessagesPage =
    "where channel = ? order by creation_time desc limit 20";

// A purge of a channel (a container that names it in its purge list, StoreContainer) runs
// its write while another task reads the channel's message, one reader per path that puts
// a message it read into a cache: a look-up by hash and a page (the row cache), and the
// channel's newest message (the newest-child cache, then the row cache). The purge's write
// waits to start while a read of this task is open, so the reader's read, asked for
// meanwhile, waits too and starts right after the write's, beside it; once begun, the purge
// waits for the newest-child cache's lock, held here until the reader has read the message.
// The purge deletes the channel's messages and forgets them in the caches while the reader
// is held, and the reader puts the message into the row cache after that, inside its read;
// the purge's close waits for that read. After the purge, the store answers the message as
// not found, through every look-up, and no cache holds it.
TEST_F(VisibilityTest, AMessageReadBesideAPurgeIsNotServedAfterIt) {
  struct Case {
    const char* name;
    // The reader of message `id` of `channel`, on a task of its own.
    std::function<std::unique_ptr<HeldReader>(BytesView channel, BytesView id)> reader;
  };
  auto message = [&](BytesView channel) {
    auto row = std::make_shared<MessageRow>();
    row->Channel = Bytes(channel);
    return row;
  };
  const std::vector<Case> cases = {
      {"a look-up by hash",
       [&](BytesView channel, BytesView id) {
         return std::make_unique<HeldLookUp>(*backend_, message(channel), Bytes(id));
       }},
      {"a page of the channel",
       [&](BytesView channel, BytesView) {
         return std::make_unique<HeldLookUp>(*backend_, message(channel),
                                             std::string(kNewestMessagesPage),
                                             ArgList{OwnedArg::Blob(channel)});
       }},
      {"the channel's newest message",
       [&](BytesView channel, BytesView) {
         return std::make_unique<HeldNewestMessage>(*backend_, channel);
       }},
  };
  NewestChildCache& children = internals().newestChildren();
  int channels = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++channels;
    const Bytes channel = Id(channels, 'c');
    const Bytes id = Id(channels, 'm');
    Store(MakeMessage(channel, id, 1000, events::MessageCategoryRegular, "purged"));
    // Neither cache holds the message: the reader reads it from the database.
    {
      std::lock_guard lock(children.mu());
      children.Purge();
    }
    internals().rowCache().Purge();
    internals().rowCacheChanged();

    auto open = MustOk(backend_->StartReadTransaction(), "the read open before the purge");
    container::Container purge;
    purge.SetByteArray("purge-channels", {channel});
    auto purged = std::async(std::launch::async, [&] { return backend_->StoreContainer(purge); });
    std::optional<WaitingWriteProbe> probe(std::in_place, *backend_);  // the purge's write waits
    std::unique_ptr<HeldReader> reader = c.reader(channel, id);
    while (internals().manager().readsWaiting() < 2) std::this_thread::yield();  // probe, reader

    std::unique_lock purgeWaits(children.mu());
    MustOk(open->Close(), "the read open before the purge");  // the write begins, then the reads
    auto held = reader->Held();
    EXPECT_TRUE(held) << "the reader beside the purge: " << held.error().Text();
    const uint64_t changesBefore = children.changes();
    purgeWaits.unlock();
    // The purge has deleted the messages and forgotten them: its last step.
    while (children.changes() == changesBefore) std::this_thread::yield();
    auto finished = reader->Finish();
    EXPECT_TRUE(finished) << "the reader beside the purge: " << finished.error().Text();
    auto stored = purged.get();
    ASSERT_TRUE(stored) << stored.error().Text();
    probe.reset();
    reader.reset();

    auto byHash = backend_->FindMessageRowByHash(id, channel);
    EXPECT_FALSE(byHash) << "a look-up by hash answers the purged message";
    if (!byHash) EXPECT_TRUE(quorerr::IsNotFound(byHash.error())) << byHash.error().Text();
    auto newest =
        backend_->LatestMessageInChannelForCategory(channel, events::MessageCategoryRegular);
    EXPECT_FALSE(newest) << "the channel's newest message is the purged one";
    if (!newest) EXPECT_EQ(newest.error(), quorerr::ErrNoRows) << newest.error().Text();
    auto page = backend_->EnumerateMessages(channel, {});
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_TRUE(page->empty());
    // The newest-message reader's row is of a test type, which the look-ups above pass over
    // (a look-up serves a cached row of its own type only): the row cache is asked directly.
    for (const auto& row : internals().rowCache().Values()) {
      const auto* cached = dynamic_cast<const MessageRow*>(row.get());
      EXPECT_FALSE(cached != nullptr && cached->Channel == channel)
          << "the row cache holds a message of the purged channel: " << LowerHex(cached->Id);
    }
  }
}


// What a row is, column by column, for comparing the answer of a look-up with the database.
std::string Describe(Row& row) {
  std::string out;
  for (const dbutil::Arg& a : ToArgs(row.columnValues())) {
    switch (a.kind()) {
      case dbutil::Arg::Kind::kNull:
        out += "null";
        break;
      case dbutil::Arg::Kind::kInt:
        out += std::to_string(a.int_value());
        break;
      case dbutil::Arg::Kind::kReal:
        out += std::to_string(a.real_value());
        break;
      case dbutil::Arg::Kind::kText:
        out += "'" + std::string(a.bytes()) + "'";
        break;
      case dbutil::Arg::Kind::kBlob:
        out += LowerHex(a.bytes());
        break;
    }
    out += " ";
  }
  return out;
}

// While it lives, the store's central connection refuses every change of a channel's
// full-text table (SQLite answers "not authorized"): a step of a write that fails after the
// steps before it in the same write have run.
class FullTextChangesRefused {
 public:
  explicit FullTextChangesRefused(ClientBackend& backend)
      : db_(BackendInternals(backend).centralConnection().Raw()) {
    sqlite3_set_authorizer(db_, &Judge, nullptr);
  }
  ~FullTextChangesRefused() { sqlite3_set_authorizer(db_, nullptr, nullptr); }
  FullTextChangesRefused(const FullTextChangesRefused&) = delete;
  FullTextChangesRefused& operator=(const FullTextChangesRefused&) = delete;

 private:
  static int Judge(void*, int action, const char* table, const char*, const char*, const char*) {
    const bool change = action == SQLITE_UPDATE || action == SQLITE_DELETE;
    return change && table != nullptr && std::string_view(table) == "fts_message" ? SQLITE_DENY
                                                                                   : SQLITE_OK;
  }

  sqlite3* db_;
};

// A message of no stored row, put into the row cache before a write: once armed, the first
// task that asks it for its channel (to key it in the row cache, as a walk of the cache that
// forgets a channel's messages does) waits at the gate. The oldest entry of the cache, it is
// met first by such a walk.
class SentinelMessageRow final : public MessageRow {
 public:
  void Arm(std::shared_ptr<Gate> gate) {
    std::lock_guard lock(mu_);
    gate_ = std::move(gate);
  }
  const Bytes* rowChannel() const override {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(mu_);
      gate = gate_;
    }
    if (gate) gate->Hold();
    return MessageRow::rowChannel();
  }

 private:
  mutable std::mutex mu_;  // guards gate_
  std::shared_ptr<Gate> gate_;
};

// A write of each kind that changes or removes rows a cache may hold, run by the store's
// own operation on a task of its own, while another task reads one of those rows beside
// it, one reader per path that puts a row it read into a cache: a look-up by hash, a page
// (messages: of the channel; transfers: the pending queue), and for messages the channel's
// newest message. The write is held before its first statement until the reader has read
// the row as it was, the reader is held before its put until the write has made its
// changes and waits in its close for the reader's read, and then puts its copy. The
// channel's newest message of each other category is cached before the write (a
// channel-name message among them, which one write removes). Once the close has answered,
// every look-up answers each row of the write as the database holds it (found or not,
// column by column), no cached message of the write's channel differs from it, and the
// channel's newest message of each category it held or holds, and of any, is the
// database's (none: the reader's own no-rows answer): asked when the write has returned,
// or, should the write forget rows in a step after its close, while that step is held (at
// a sentinel message of the channel).
// Each write runs under the store's bound of the rows noted one by one for its close, and
// under bounds of one (which every write of messages passes) and of none (which every write
// passes): the rows noted while its close waits for the reader are no more than the bound,
// and a write past it is forgotten no less.
TEST_F(VisibilityTest, ARowReadBesideAWriteIsServedAsTheWriteLeftItAfterItsClose) {
  using Factory = std::function<std::shared_ptr<Row>()>;
  // What a case's write is about, set up before it.
  struct Subject {
    Bytes channel;              // the channel of its messages; empty for account rows
    Factory row;                // a new row of the type the write changes
    std::vector<Bytes> ids;     // the rows whose look-ups are compared after the write
    Bytes read;                 // the row the reader by hash reads
    std::string page;           // the clause of a page that reads one of them; empty: none
    ArgList pageArgs;
    std::function<Result<void>()> write;
    bool fails = false;  // whether the write fails (the store's answer, not the test's)
  };
  enum class Reader { kByHash, kPage, kNewest };
  const char* kReaderNames[] = {"a look-up by hash", "a page", "the channel's newest message"};

  int made = 0;
  auto fresh = [&](char kind) { return Id(++made, kind); };
  auto messageOf = [&](BytesView channel) -> Factory {
    return [this, channel = Bytes(channel)] {
      auto row = std::make_shared<MessageRow>();
      row->Channel = channel;
      row->internals().backend = backend_.get();
      return row;
    };
  };
  auto channelPage = [](BytesView channel, Subject& s) {
    s.page = std::string(kNewestMessagesPage);
    s.pageArgs = ArgList{OwnedArg::Blob(channel)};
  };
  // Two old regular messages (the older one first) of a new channel with a retention policy
  // that prunes both: the older is deleted, the newer (the newest of its category) emptied;
  // and a channel-name message between them, of no policy, which stays.
  auto pruned = [&](Subject& s) {
    s.channel = fresh('c');
    const Bytes older = fresh('m');
    const Bytes newer = fresh('m');
    const Bytes name = fresh('m');
    Store(MakeMessage(s.channel, older, 1000, events::MessageCategoryRegular, "older", "o"));
    Store(MakeMessage(s.channel, name, 1500, events::MessageCategoryChannelName, "name", "a"));
    Store(MakeMessage(s.channel, newer, 2000, events::MessageCategoryRegular, "newer", "n"));
    InWrite([&](WriteTx& tx) {
      MustOk(internals().SetRetentionPolicy(tx, s.channel, events::MessageCategoryRegular,
                                            kRetentionNoLimit, 0),
             "SetRetentionPolicy");
    });
    s.row = messageOf(s.channel);
    s.ids = {older, name, newer};
    channelPage(s.channel, s);
    s.write = [this, channel = s.channel] { return backend_->ApplyRetentionPolicy(channel); };
    return std::pair{older, newer};
  };

  // A pending transfer queued by `queue`, which `write` changes; its pages are the pending
  // queue's.
  auto pendingTransfer = [&](Factory row, const auto& queue,
                             std::function<Result<void>(const Bytes&)> write) {
    Subject s;
    const Bytes id = fresh('t');
    InWrite([&](WriteTx& tx) { MustOk(queue(tx, id), "queueing the transfer"); });
    s.row = std::move(row);
    s.ids = {id};
    s.read = id;
    s.page = "where completed_time is null or completed_time=0 order by start_time asc";
    s.write = [write, id] { return write(id); };
    return s;
  };

  struct Case {
    const char* name;
    std::function<Subject()> prepare;
    std::vector<Reader> readers;
  };
  const std::vector<Reader> messageReaders = {Reader::kByHash, Reader::kPage, Reader::kNewest};
  const std::vector<Case> cases = {
      {"a deletion event",
       [&] {
         Subject s;
         ChannelEvents ch = MakeChannel("deletion " + std::to_string(++made));
         StoreOk(ch.events);
         const auto message = Message(*bob_->signer, ch, TextBody(ch, "to be deleted"), Bytes());
         StoreOk({message});
         s.channel = ch.channel;
         s.row = messageOf(ch.channel);
         s.ids = {message.Footer.Hash};
         s.read = message.Footer.Hash;
         channelPage(ch.channel, s);
         const auto deletion = Deletion(*bob_->signer, ch, message.Footer.Hash);
         s.write = [this, deletion] { return backend_->StoreContainer(ContainerOf({deletion})); };
         return s;
       },
       messageReaders},
      {"a purge",
       [&] {
         Subject s;
         s.channel = fresh('c');
         const Bytes id = fresh('m');
         const Bytes name = fresh('m');
         Store(MakeMessage(s.channel, name, 500, events::MessageCategoryChannelName, "name", "a"));
         Store(MakeMessage(s.channel, id, 1000, events::MessageCategoryRegular, "purged", "p"));
         s.row = messageOf(s.channel);
         s.ids = {id, name};
         s.read = id;
         channelPage(s.channel, s);
         s.write = [this, channel = s.channel] {
           container::Container purge;
           purge.SetByteArray("purge-channels", {channel});
           return backend_->StoreContainer(purge);
         };
         return s;
       },
       messageReaders},
      {"the newest messages of two categories deleted",
       [&] {
         Subject s;
         s.channel = fresh('c');
         const Bytes older = fresh('m'), olderName = fresh('m'), newer = fresh('m'),
                     newerName = fresh('m');
         Store(MakeMessage(s.channel, older, 1000, events::MessageCategoryRegular, "older", "o"));
         Store(MakeMessage(s.channel, olderName, 1100, events::MessageCategoryChannelName,
                           "old name", "a"));
         Store(MakeMessage(s.channel, newer, 2000, events::MessageCategoryRegular, "newer", "n"));
         Store(MakeMessage(s.channel, newerName, 2100, events::MessageCategoryChannelName,
                           "new name", "b"));
         s.row = messageOf(s.channel);
         s.ids = {older, olderName, newer, newerName};
         s.read = newer;
         channelPage(s.channel, s);
         s.write = [this, channel = s.channel, newer, newerName]() -> Result<void> {
           QUOR_TRY_ASSIGN(auto tx, backend_->StartWriteTransactionForChannel(
                                        backend_->channelSchemaName(channel)));
           auto deleted =
               tx->Exec("delete from " + internals().channelTableName(channel, "vmessage") +
                            " where id in (?, ?)",
                        {dbutil::Blob(newer), dbutil::Blob(newerName)});
           auto closed = tx->Close();
           QUOR_TRY(deleted);
           return closed;
         };
         return s;
       },
       messageReaders},
      {"a retention pass",
       [&] {
         Subject s;
         s.read = pruned(s).first;  // the message it deletes
         return s;
       },
       messageReaders},
      {"a retention pass that fails after emptying a message",
       [&] {
         Subject s;
         s.read = pruned(s).second;  // the message it empties
         s.fails = true;
         auto write = std::move(s.write);
         s.write = [this, write] {
           FullTextChangesRefused refused(*backend_);
           return write();
         };
         return s;
       },
       messageReaders},
      {"an attachment's new path",
       [&] {
         Subject s;
         const Bytes id = fresh('a');
         InWrite([&](WriteTx& tx) {
           MustOk(Attachments(*backend_).StoreAttachment(tx, id, 1000, "/old/path", 10,
                                                         Bytes(32, 'd'), Bytes(32, 'm'),
                                                         Bytes(32, 'k')),
                  "StoreAttachment");
         });
         s.row = [] { return std::make_shared<AttachmentRow>(); };
         s.ids = {id};
         s.read = id;
         s.write = [this, id] {
           return Attachments(*backend_).SetAttachmentPlaintextFilePath(id, "/new/path");
         };
         return s;
       },
       {Reader::kByHash}},
      {"a profile item replaced by a newer one (a conflict's REPLACE)",
       [&] {
         Subject s;
         const Bytes author = fresh('u');
         auto item = [&](const Bytes& id, const char* content, uint64_t time) {
           auto row = std::make_shared<ProfileRow>();
           row->Id = id;
           row->Author = author;
           row->Item = "name";
           row->Content = content;
           row->Creation_time = time;
           return row;
         };
         const Bytes older = fresh('p');
         const Bytes newer = fresh('p');
         Store(item(older, "old name", 1000));
         s.row = [] { return std::make_shared<ProfileRow>(); };
         s.ids = {older, newer};
         s.read = older;
         s.write = [this, row = item(newer, "new name", 2000)]() -> Result<void> {
           QUOR_TRY_ASSIGN(auto tx, backend_->StartWriteTransaction());
           auto stored = BackendInternals(*backend_).storeRow(*tx, row);
           auto closed = tx->Close();
           QUOR_TRY(stored);
           return closed;
         };
         return s;
       },
       {Reader::kByHash}},
      {"an upload marked complete",
       [&] {
         return pendingTransfer(
             [] { return std::make_shared<AttachmentUploadRow>(); },
             [&](WriteTx& tx, const Bytes& id) {
               return Attachments(*backend_).StoreAttachmentUpload(tx, id, fresh('o'), 1000);
             },
             [this](const Bytes& id) {
               return Attachments(*backend_).MarkAttachmentUploadComplete(id);
             });
       },
       {Reader::kByHash, Reader::kPage}},
      {"a pending download deleted",
       [&] {
         return pendingTransfer(
             [] { return std::make_shared<AttachmentDownloadRow>(); },
             [&](WriteTx& tx, const Bytes& id) {
               return Attachments(*backend_).StoreAttachmentDownload(tx, id, fresh('o'),
                                                                     fresh('c'), fresh('m'), 1000);
             },
             [this](const Bytes& id) {
               return Attachments(*backend_).DeleteAttachmentDownload(id);
             });
       },
       {Reader::kByHash, Reader::kPage}},
  };

  // The row `id` as the database holds it, read past every cache; null when not stored.
  auto inDatabase = [&](const Factory& factory, BytesView id) -> std::shared_ptr<Row> {
    auto row = factory();
    row->internals().backend = backend_.get();
    const std::string table = row->getTableName();
    auto tx = MustOk(backend_->StartReadTransactionForChannel(SchemaOf(table)), "read");
    auto rows = MustOk(tx->Query(row->selectCmd(table), {dbutil::Blob(id)}), "select");
    const bool found = MustOk(rows.Next(), "Next");
    if (found) MustOk(rows.Scan(ToDests(row->columnValues())), "Scan");
    rows.Close();
    (void)tx->Close();
    return found ? row : nullptr;
  };
  auto describe = [](const std::shared_ptr<Row>& row) {
    return row ? Describe(*row) : std::string("not stored");
  };
  // The categories of the channel's messages in the database, in order.
  auto categoriesOf = [&](BytesView channel) {
    const std::string schema = backend_->channelSchemaName(channel);
    auto tx = MustOk(backend_->StartReadTransactionForChannel(schema), "read");
    auto rows = MustOk(tx->Query("select distinct category from " + schema +
                                     ".message where channel = ? order by category",
                                 {dbutil::Blob(channel)}),
                       "select");
    std::set<uint16_t> categories;
    while (MustOk(rows.Next(), "Next")) {
      int64_t category = 0;
      MustOk(rows.Scan({&category}), "Scan");
      categories.insert(static_cast<uint16_t>(category));
    }
    rows.Close();
    (void)tx->Close();
    return categories;
  };

  TransactionManager& manager = internals().manager();
  NewestChildCache& children = internals().newestChildren();
  // Each case under each bound of the rows noted one by one.
  std::vector<std::pair<size_t, const Case*>> runs;
  for (const size_t bound : {static_cast<size_t>(kRowCacheSize), size_t{1}, size_t{0}}) {
    for (const Case& c : cases) runs.emplace_back(bound, &c);
  }
  for (const auto& [bound, ofCase] : runs) {
    const Case& c = *ofCase;
    manager.setNotedRowsBound(bound);
    for (Reader r : c.readers) {
      SCOPED_TRACE(std::string(c.name) + ", " + kReaderNames[static_cast<int>(r)] +
                   ", rows noted one by one: " + std::to_string(bound));
      Subject s = c.prepare();
      if (HasFatalFailure()) return;
      // Neither cache holds the rows: the reader reads its row from the database.
      {
        std::lock_guard lock(children.mu());
        children.Purge();
      }
      internals().rowCache().Purge();
      internals().rowCacheChanged();
      std::shared_ptr<SentinelMessageRow> sentinel;
      if (!s.channel.empty()) {
        sentinel = std::make_shared<SentinelMessageRow>();
        sentinel->Channel = s.channel;
        sentinel->Id = fresh('s');
        sentinel->internals().backend = backend_.get();
        internals().cacheRow(rowCacheKey(*sentinel, sentinel->Id), sentinel);
      }
      // The newest message of each category the channel holds but the regular one (which
      // the reader of the newest message reads beside the write) is cached before the write,
      // as a front end's earlier look-ups leave it; after the sentinel, which stays the row
      // cache's oldest entry.
      std::set<uint16_t> categories;
      if (!s.channel.empty()) {
        categories = categoriesOf(s.channel);
        for (const uint16_t category : categories) {
          if (category == events::MessageCategoryRegular) continue;
          MustOk(backend_->LatestMessageInChannelForCategory(s.channel, category),
                 "the newest message of a category before the write");
        }
      }

      // The write is held before its first statement until the reader has read its row.
      std::promise<void> begun, readerRead;
      std::shared_future<void> goOn = readerRead.get_future().share();
      std::atomic<bool> first{true};
      manager.setBeforeWriteStatement([&] {
        if (!first.exchange(false)) return;
        begun.set_value();
        goOn.wait();
      });
      // The write waits to begin while a read of this task is open, and so does the
      // reader's read, asked for meanwhile: it is served with the write's beginning.
      auto open = MustOk(backend_->StartReadTransaction(), "the read open before the write");
      auto afterClose = std::make_shared<Gate>();
      auto writing = std::async(std::launch::async, [&] {
        auto written = s.write();
        afterClose->End(written ? Ok() : Result<void>(Fail(written.error())));
        return written;
      });
      std::optional<WaitingWriteProbe> probe(std::in_place, *backend_);
      std::unique_ptr<HeldReader> reader;
      switch (r) {
        case Reader::kByHash:
          reader = std::make_unique<HeldLookUp>(*backend_, s.row(), s.read);
          break;
        case Reader::kPage:
          reader = std::make_unique<HeldLookUp>(*backend_, s.row(), s.page, s.pageArgs);
          break;
        case Reader::kNewest:
          reader = std::make_unique<HeldNewestMessage>(*backend_, s.channel);
          break;
      }
      while (manager.readsWaiting() < 2) std::this_thread::yield();  // the probe, the reader
      MustOk(open->Close(), "the read open before the write");
      begun.get_future().wait();
      auto held = reader->Held();
      EXPECT_TRUE(held) << "the reader beside the write: " << held.error().Text();
      if (sentinel) sentinel->Arm(afterClose);
      readerRead.set_value();
      probe.reset();
      // The write has made its changes once its close waits for the reader's read.
      probe.emplace(*backend_);
      EXPECT_LE(manager.notedRows(), bound) << "rows noted one by one for the close";
      auto finished = reader->Finish();
      EXPECT_TRUE(finished) << "the reader beside the write: " << finished.error().Text();
      // The close has answered: the write has returned, or it is held in a step after its
      // close that meets the sentinel.
      afterClose->WaitHeld();
      [&] {
        // Every message of the channel that the row cache holds, as the database does (the
        // newest-message reader's row is of a test type, which the look-ups pass over).
        if (!s.channel.empty()) {
          for (const auto& row : internals().rowCache().Values()) {
            auto* cached = dynamic_cast<MessageRow*>(row.get());
            if (cached == nullptr || cached == sentinel.get() || cached->Channel != s.channel) continue;
            EXPECT_EQ(Describe(*cached), describe(inDatabase(s.row, cached->Id)))
                << "the row cache holds message " << LowerHex(cached->Id);
          }
        }
        // Each row of the write through a look-up by hash.
        for (const Bytes& id : s.ids) {
          auto looked = internals().getFromTable(s.row(), id);
          const auto stored = inDatabase(s.row, id);
          if (!looked) EXPECT_TRUE(quorerr::IsNotFound(looked.error())) << looked.error().Text();
          EXPECT_EQ(looked ? Describe(**looked) : std::string("not stored"), describe(stored))
              << "a look-up by hash of " << LowerHex(id);
        }
        if (s.channel.empty()) return;
        // The channel's newest message of each category it held before the write or holds
        // after it, and of any category (0); then its page.
        categories.merge(categoriesOf(s.channel));
        categories.insert(0);
        for (const uint16_t category : categories) {
          SCOPED_TRACE("the channel's newest message of category " + std::to_string(category));
          const Bytes newestId = NewestMessageInDatabase(s.channel, category);
          auto newest = backend_->LatestMessageInChannelForCategory(s.channel, category);
          if (newestId.empty()) {
            // The reader's own answer for a channel without one, not the failed look-up of
            // a removed message that a cached entry still names.
            ASSERT_FALSE(newest) << "the channel's newest message: " << LowerHex((*newest)->Id);
            EXPECT_TRUE(newest.error() == quorerr::ErrNoRows) << newest.error().Text();
          } else {
            ASSERT_TRUE(newest) << newest.error().Text();
            EXPECT_EQ(Describe(**newest), describe(inDatabase(s.row, newestId)))
                << "the channel's newest message";
          }
        }
        auto page = backend_->EnumerateMessages(s.channel, {});
        ASSERT_TRUE(page) << page.error().Text();
        for (const auto& m : *page) {
          EXPECT_EQ(Describe(*m), describe(inDatabase(s.row, m->Id))) << "the page's message";
        }
        // No message emptied while its text stays in the full-text index.
        {
          const std::string schema = backend_->channelSchemaName(s.channel);
          auto tx = MustOk(backend_->StartReadTransactionForChannel(schema), "read");
          int64_t emptiedWithText = 0;
          MustOk(tx->QueryRow("select count(*) from " + schema + ".message m join " + schema +
                              ".fts_message f on f.rowid = m.rowid where m.deletion_token is null "
                              "and m.data is null and f.text <> ''")
                     .Scan({&emptiedWithText}),
                 "emptied messages with text");
          (void)tx->Close();
          EXPECT_EQ(emptiedWithText, 0) << "messages emptied while their text is still indexed";
        }
      }();
      afterClose->Resume();
      auto written = writing.get();
      probe.reset();
      reader.reset();
      manager.setBeforeWriteStatement(nullptr);
      EXPECT_EQ(written.has_value(), !s.fails) << (written ? "" : written.error().Text());
    }
  }
  manager.setNotedRowsBound(kRowCacheSize);
}

}  // namespace
}  // namespace quor::client_backend::testing
