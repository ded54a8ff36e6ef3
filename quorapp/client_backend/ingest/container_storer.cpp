#include "quorapp/client_backend/ingest/container_storer.h"

#include "quorapp/client_backend/hex_text.h"
#include "quorapp/client_backend/ingest/ahead_work.h"
#include "quorapp/client_backend/ingest/mapping.h"
#include "quorapp/client_backend/ingest/message_decrypt.h"
#include "quorapp/client_backend/ingest/sig_checks.h"
#include "quorapp/client_backend/retention/retention.h"
#include "quorlib/events/bucket.h"
#include "quorlib/events/debug.h"
#include "quorlib/events/message.h"
#include "quorlib/events/message_deletion.h"
#include "quorlib/events/session_key.h"
#include "quorlib/quorlog/log.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <optional>
#include <string_view>

namespace quor::client_backend {
namespace {

// Below this many messages their hash checks and openings are not done ahead.
constexpr size_t kAheadWorkMin = 64;

// Helper tasks for work ahead: beside the storing task, up to kMaxSignatureTasks in all;
// none on a single core.
unsigned aheadHelpers() { return std::min(usableCores(), kMaxSignatureTasks) - 1; }

quorerr::StoreEventError eventError(size_t index, const events::Event& event, const Error& err) {
  quorerr::StoreEventError e;
  e.Index = static_cast<int64_t>(index);
  e.EventType = std::string(event.EventType());
  e.HashID = event.Footer.Hash;
  e.ServerHint = event.Header.Auxiliary.ServerHint;
  e.ErrorMessage = err.Text();
  e.Cause = err;
  return e;
}

// Stores a mapped row. A retention policy's row and the channel setting it makes go into
// the write together, or neither does.
Result<bool> storeMappedRow(ClientBackend& store, WriteTx& tx, std::shared_ptr<Row> row,
                            SessionKeyChannels& cskParent) {
  auto* policy = rowAs<ChannelRetentionPolicyRow>(*row);
  BackendInternals internals(store);
  if (policy == nullptr) return internals.storeRow(tx, std::move(row));
  QUOR_TRY_ASSIGN(const Bytes* of_key, getChannelFromSessionKey(policy->Parent, store, cskParent));
  const Bytes& channel = *of_key;
  return internals.retention().SetRetentionPolicyWithRow(
      tx, channel, policy->Category, RetentionPolicy{policy->Max_days, policy->Max_messages},
      [&] { return internals.storeRow(tx, row); });
}

// True when `events` hold at least `n` messages.
bool hasMessages(std::span<const events::Event> events, size_t n) {
  if (events.size() < n) return false;
  size_t seen = 0;
  for (const events::Event& e : events) {
    if (e.As<events::EventPartMessage>() != nullptr && ++seen == n) return true;
  }
  return false;
}

// The hashes of a batch's events met so far, each by its event's place: an open-addressing
// table of places, probed from the hash's key, so that nothing is allocated per event.
class SeenHashes {
 public:
  explicit SeenHashes(std::span<const events::Event> events)
      : events_(events), slots_(std::bit_ceil(std::max<size_t>(2 * events.size(), 16))) {}

  static size_t KeyOf(BytesView hash) { return std::hash<std::string_view>{}(hash); }

  // Enters the hash of events_[j], whose KeyOf is `key`; false when an earlier event had
  // that hash.
  bool Insert(size_t j, size_t key) {
    const size_t mask = slots_.size() - 1;
    for (size_t s = key & mask;; s = (s + 1) & mask) {
      Slot& slot = slots_[s];
      if (slot.place == 0) {
        slot = Slot{key, j + 1};
        return true;
      }
      if (slot.key == key && events_[slot.place - 1].Footer.Hash == events_[j].Footer.Hash)
        return false;
    }
  }

 private:
  struct Slot {
    size_t key = 0;
    size_t place = 0;  // the event's place + 1; 0: empty
  };
  std::span<const events::Event> events_;
  std::vector<Slot> slots_;
};

}  // namespace

// The message stage's work that depends on each message alone, done ahead on helper tasks:
// the check of its deletable content hash, the fields its row takes from it, and the
// opening of its content. The first content the storing task opens names a session key
// (published to the helpers); the contents of the regular messages under that key are then
// opened ahead. At a message's turn the storing task takes the verdict on its content hash
// (KnownContentHash), its row when it maps that very event, and its opened content when it
// opens the same bytes with the same key object, which gives what opening them there
// gives; anything else it does itself.
class ContainerStorer::MessageAhead final : public AheadMessageWork {
 public:
  MessageAhead(ClientBackend& store, const std::vector<events::Event>& msgs, unsigned helpers)
      : store_(store), slots_(msgs.size()) {
    for (size_t i = 0; i < msgs.size(); ++i) {
      const events::Event& e = msgs[i];
      const auto* part = e.As<events::EventPartMessage>();
      if (part == nullptr) continue;
      Slot& slot = slots_[i];
      slot.part = part;
      slot.parent = e.Header.ParentHash;
      // The row and content of a regular message with an author (eventToMessageRow).
      if (part->Category == events::MessageCategoryRegular && !e.Header.AuthorHash.empty()) {
        slot.event = &e;
        if (!part->Auxiliary.DeletionToken.empty()) slot.content = part->Auxiliary.EncryptedContent;
      }
    }
    work_ = std::make_unique<AheadWork>(slots_.size(), helpers, "msgahead",
                                        [this](size_t i) { step(i); });
  }

  // The message msgs_[i] is next: its work is done once this returns. Its content hash
  // verdict, when one was made, is given to `known`.
  void SetCurrent(size_t i, std::optional<events::KnownContentHash>& known) {
    current_ = i;
    work_->Need(i);
    const Slot& slot = slots_[i];
    if (slot.contentHashMatches) known.emplace(*slot.part, *slot.contentHashMatches);
  }

  std::shared_ptr<MessageRow> TakeRow(const events::Event& e) override {
    if (current_ >= slots_.size() || slots_[current_].event != &e) return nullptr;
    return std::move(slots_[current_].row);
  }

  Result<Bytes> Open(BytesView session_key, const std::shared_ptr<symmetric::SymmetricKey>& key,
                     BytesView ciphertext) override {
    if (current_ < slots_.size()) {
      Slot& slot = slots_[current_];
      if (slot.opened && slot.openedWith == key.get() && slot.content.data() == ciphertext.data() &&
          slot.content.size() == ciphertext.size()) {
        Result<Bytes> out = std::move(*slot.opened);
        slot.opened.reset();
        return out;
      }
    }
    Result<Bytes> opened = key->Decrypt(ciphertext);
    if (!published_) {
      published_ = std::make_unique<const PublishedKey>(PublishedKey{Bytes(session_key), key});
      publishedFor_.store(published_.get(), std::memory_order_release);
    }
    return opened;
  }

 private:
  struct PublishedKey {
    Bytes sessionKey;
    std::shared_ptr<symmetric::SymmetricKey> key;
  };
  // Filled on the storing task before the helpers start; then written only by the step
  // of its own slot, and read by the storing task after Need.
  struct Slot {
    const events::EventPartMessage* part = nullptr;  // null: no message part
    const events::Event* event = nullptr;            // null: no row made ahead
    BytesView parent;
    BytesView content;  // empty: not opened ahead
    std::optional<bool> contentHashMatches;
    std::shared_ptr<MessageRow> row;
    std::optional<Result<Bytes>> opened;
    const symmetric::SymmetricKey* openedWith = nullptr;
  };

  void step(size_t i) {
    Slot& slot = slots_[i];
    if (slot.part == nullptr) return;
    if (!slot.part->Auxiliary.EncryptedContent.empty())
      slot.contentHashMatches = slot.part->ContentHashMatches();
    if (slot.event != nullptr) slot.row = messageRowOf(store_, *slot.event, *slot.part);
    const PublishedKey* key = publishedFor_.load(std::memory_order_acquire);
    if (key != nullptr && !slot.content.empty() && slot.parent == key->sessionKey) {
      slot.opened = key->key->Decrypt(slot.content);
      slot.openedWith = key->key.get();
    }
  }

  ClientBackend& store_;
  std::vector<Slot> slots_;
  size_t current_ = 0;
  std::unique_ptr<const PublishedKey> published_;
  std::atomic<const PublishedKey*> publishedFor_{nullptr};
  std::unique_ptr<AheadWork> work_;  // last: its tasks stop before the rest goes
};

ContainerStorer::ContainerStorer(ClientBackend& store) : backend_(store) {}
ContainerStorer::~ContainerStorer() = default;

bool ContainerStorer::large() const { return msgs_.size() >= kAheadWorkMin; }

std::expected<std::unique_ptr<ContainerStorer>, quorerr::StoreEventError> ContainerStorer::New(
    ClientBackend& store, std::span<const events::Event> events) {
  std::unique_ptr<ContainerStorer> storer(new ContainerStorer(store));
  storer->msgs_.reserve(events.size());
  // A message's hash check and its copy depend on the event alone: with many messages they
  // are made ahead on helper tasks, and each is taken at the message's turn below, as is
  // the key under which each event's hash is looked up among the earlier ones.
  std::unique_ptr<AheadMessage[]> made;
  std::unique_ptr<AheadWork> ahead;
  if (const unsigned helpers = aheadHelpers();
      helpers > 0 && hasMessages(events, kAheadWorkMin) && !events::DebugVerifyEnabled()) {
    made = std::make_unique<AheadMessage[]>(events.size());
    ahead = std::make_unique<AheadWork>(events.size(), helpers, "hashcheck", [&](size_t j) {
      const events::Event& event = events[j];
      made[j].seenKey = SeenHashes::KeyOf(event.Footer.Hash);
      if (event.As<events::EventPartMessage>() == nullptr) return;
      made[j].hashChecked = event.VerifyHash();
      if (made[j].hashChecked) made[j].copy.emplace(event);
    });
  }
  // An event with the hash of an earlier one is dropped (equally empty hashes included), as
  // EventBucket::Dedup drops it; the others are copied once, straight into their lists.
  SeenHashes seen(events);
  size_t i = 0;  // the place in the deduplicated list
  for (size_t j = 0; j < events.size(); ++j) {
    const events::Event& event = events[j];
    AheadMessage* madeAhead = nullptr;
    if (ahead) {
      ahead->Need(j);
      madeAhead = &made[j];
    }
    const size_t key =
        madeAhead != nullptr ? madeAhead->seenKey : SeenHashes::KeyOf(event.Footer.Hash);
    if (!seen.Insert(j, key)) continue;
    if (auto prepared = storer->prepareEvent(event, madeAhead); !prepared) {
      return std::unexpected(eventError(i, event, prepared.error().Wrap("prepareEvent()")));
    }
    ++i;
  }
  return storer;
}

Result<void> ContainerStorer::prepareEvent(const events::Event& event, AheadMessage* madeAhead) {
  // The channel of a message or deletion, from its session key: one of the batch, or a
  // stored one.
  auto channelFromCsk = [&](BytesView session_key) -> Result<const Bytes*> {
    auto channel = getChannelFromSessionKey(session_key, backend_, cskParent_);
    if (!channel) {
      std::string hex = LowerHex(session_key);
      return Fail(channel.error()
                      .Wrapf("FindChannelSessionKeyRowByHash(%s)", hex.c_str())
                      .Wrapf("channelFromCsk(%s)", hex.c_str()));
    }
    return channel;
  };
  if (const auto* message = event.As<events::EventPartMessage>()) {
    if (auto ok = madeAhead != nullptr ? madeAhead->hashChecked : event.VerifyHash(); !ok) {
      return Fail(ok.error().Wrapf("VerifyHash(%s %s)", std::string(event.EventType()).c_str(),
                                   LowerHex(event.Footer.Hash).c_str()));
    }
    QUOR_TRY_ASSIGN(const Bytes* channel, channelFromCsk(event.Header.ParentHash));
    channels_.insert(*channel);  // copied only when new
    const bool regular = message->Category == events::MessageCategoryRegular;
    if (madeAhead != nullptr && madeAhead->copy) {
      msgs_.push_back(std::move(*madeAhead->copy));
    } else {
      msgs_.push_back(event);
    }
    msgs_.back().SetBackend(&backend_);
    if (!msgs_.back().IsSigned()) return Ok();  // an inbound integration message: no signature
    if (!regular) {
      alsoVerifySig_.push_back(msgs_.size() - 1);
      return Ok();
    }
    if (auto added = addToSignGroups(msgs_.size() - 1); !added) {
      msgs_.pop_back();
      return added;
    }
    return Ok();
  }
  if (event.As<events::EventPartMessageDeletion>() != nullptr) {
    QUOR_TRY_ASSIGN(const Bytes* channel, channelFromCsk(event.Header.ParentHash));
    channels_.insert(*channel);  // copied only when new
  } else if (event.As<events::EventPartChannelSessionKey>() != nullptr) {
    cskParent_[event.Footer.Hash] = event.Header.ParentHash;
  }
  otherEvents_.push_back(event);
  otherEvents_.back().SetBackend(&backend_);
  return Ok();
}

Result<void> ContainerStorer::addToSignGroups(size_t index) {
  const events::Event& message = msgs_[index];
  const Bytes& hash = message.Footer.Hash;
  if (signGroups_.contains(hash))
    return Failf("hashChain %s already exists", LowerHex(hash).c_str());

  const Bytes& prev = message.Header.PrevHash;
  auto continued = prev.empty() ? signGroups_.end() : signGroups_.find(prev);
  if (continued == signGroups_.end()) {
    // A new segment, also for a message that forks off a message which is no tip.
    signGroups_[hash].emplace_back(message.Header.AuthorHash, std::vector<size_t>{index});
    return Ok();
  }
  auto segment = signGroups_.extract(continued);
  std::vector<AuthorSignList>& authors = segment.mapped();
  auto author = std::find_if(authors.begin(), authors.end(), [&](const AuthorSignList& a) {
    return a.first == message.Header.AuthorHash;
  });
  if (author == authors.end()) {
    authors.emplace_back(message.Header.AuthorHash, std::vector<size_t>{index});
  } else {
    addEventToSignList(author->second, index);
  }
  segment.key() = hash;
  signGroups_.insert(std::move(segment));
  return Ok();
}

void ContainerStorer::addEventToSignList(std::vector<size_t>& list, size_t index) const {
  const auto* part = msgs_[index].As<events::EventPartMessage>();
  switch (part->ChainKnowledge) {
    case events::ChainKnowledgeFull:
      list.clear();
      break;
    case events::ChainKnowledgePartialOwn:
      if (!list.empty()) list.pop_back();
      break;
    default:
      // ChainKnowledgePartial appends. An unknown value is checked like it; the message's
      // verification refuses it later.
      break;
  }
  list.push_back(index);
}

std::vector<const events::Event*> ContainerStorer::allSigChecks() const {
  std::vector<const events::Event*> out;
  for (size_t i : alsoVerifySig_) out.push_back(&msgs_[i]);
  std::vector<const decltype(signGroups_)::value_type*> segments;
  segments.reserve(signGroups_.size());
  for (const auto& segment : signGroups_) segments.push_back(&segment);
  std::sort(segments.begin(), segments.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::vector<const AuthorSignList*> authors;
  for (const auto* segment : segments) {
    authors.clear();
    for (const AuthorSignList& author : segment->second) authors.push_back(&author);
    std::sort(authors.begin(), authors.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const AuthorSignList* author : authors) {
      for (size_t i : author->second) out.push_back(&msgs_[i]);
    }
  }
  return out;
}

Result<std::unique_ptr<WriteTx>> ContainerStorer::StartTx() {
  if (channels_.size() > kMaxChannelDbsPerWrite) {
    return Failf("Can't handle %zu attached databases. Max is %zu.", channels_.size(),
                 kMaxChannelDbsPerWrite);
  }
  if (channels_.empty()) return backend_.StartWriteTransaction();
  std::vector<std::string> names;
  names.reserve(channels_.size());
  for (const Bytes& channel : channels_) names.push_back(backend_.channelSchemaName(channel));
  return backend_.StartWriteTransactionWithSetup(
      TransactionManager::attachChannelDbsFactory(std::move(names)));
}

std::expected<void, quorerr::StoreEventError> ContainerStorer::Store(WriteTx& tx) {
  // The batch's events look up the same session keys, channels, authors and memberships
  // over and over.
  BatchLookups lookups(backend_);
  for (size_t i = 0; i < otherEvents_.size(); ++i) {
    if (auto stored = storeEvent(tx, otherEvents_[i], &events::Event::Verify); !stored) {
      return std::unexpected(
          eventError(i, otherEvents_[i], stored.error().Wrap("storeEvent() w/Verify")));
    }
  }

  std::vector<const events::Event*> checks = allSigChecks();
  if (checks.size() >= kParallelSignatureChecks && canStoreAhead(tx)) {
    // The signature tasks have the cores meanwhile.
    return storeMessagesAhead(tx, checks);
  }
  std::vector<Result<void>> verdicts = checkSignatures(backend_, checks);
  if (auto failed = firstSignatureFailure(checks, verdicts)) return std::unexpected(*failed);
  if (const unsigned helpers = aheadHelpers(); helpers > 0 && msgs_.size() >= kAheadWorkMin)
    ahead_ = std::make_unique<MessageAhead>(backend_, msgs_, helpers);
  return storeMessages(tx, 0);
}

std::optional<quorerr::StoreEventError> ContainerStorer::firstSignatureFailure(
    std::span<const events::Event* const> checks, const std::vector<Result<void>>& verdicts) {
  for (size_t i = 0; i < checks.size(); ++i) {
    if (!verdicts[i])
      return eventError(i, *checks[i], verdicts[i].error().Wrap("VerifySignature()"));
  }
  return std::nullopt;
}

std::expected<void, quorerr::StoreEventError> ContainerStorer::storeMessage(WriteTx& tx, size_t i) {
  std::optional<events::KnownContentHash> known;
  if (ahead_) ahead_->SetCurrent(i, known);
  auto stored = storeEvent(tx, msgs_[i], &events::Event::VerifyWithoutHashAndSignature);
  if (!stored) {
    return std::unexpected(eventError(
        i, msgs_[i], stored.error().Wrap("storeEvent() w/VerifyWithoutHashAndSignature")));
  }
  return {};
}

std::expected<void, quorerr::StoreEventError> ContainerStorer::storeMessages(WriteTx& tx,
                                                                             size_t from) {
  for (size_t i = from; i < msgs_.size(); ++i) {
    if (auto stored = storeMessage(tx, i); !stored) return stored;
  }
  return {};
}

namespace {

constexpr std::string_view kAheadSavepoint = "verify_ahead";

// A regular message: its storing writes rows and fills caches, which a rollback to a
// savepoint and forgetting the rows undo; messages of other categories may change settings
// beside their rows, and wait for the verdicts.
bool storableAhead(const events::Event& message) {
  const auto* part = message.As<events::EventPartMessage>();
  return part != nullptr && part->Category == events::MessageCategoryRegular;
}

}  // namespace

bool ContainerStorer::canStoreAhead(WriteTx& tx) {
  if (msgs_.empty() || !storableAhead(msgs_.front())) return false;
  // Storing ahead needs a rollback to a savepoint, which a database without a journal
  // cannot do.
  std::vector<std::string> schemas{"main"};
  for (const Bytes& channel : channels_) schemas.push_back(backend_.channelSchemaName(channel));
  for (const std::string& schema : schemas) {
    std::string mode;
    if (!tx.QueryRow("PRAGMA " + schema + ".journal_mode").Scan({dbutil::Dest::Text(&mode)}))
      return false;
    if (mode == "off") return false;
  }
  return true;
}

// The messages are stored while their signatures are still being checked, inside a
// savepoint of the write. No other task meets them before every verdict is in: the other
// tasks' reads that would see the write's rows wait meanwhile, and the rows this task puts
// into the caches are held back (published once every check passed). The first check that
// fails undoes every message stored since: the savepoint is rolled back, their rows leave
// the row batch and the held cache entries are dropped. So the outcome is the one of
// checking first and storing then: a failed check is reported (the first in list order)
// and no message is stored; a message that fails while no check has failed keeps the
// messages before it.
std::expected<void, quorerr::StoreEventError> ContainerStorer::storeMessagesAhead(
    WriteTx& tx, std::span<const events::Event* const> checks) {
  SignatureChecks running(backend_, checks, SignatureChecks::Mode::kInBackground);
  // Checks first, then the messages: when nothing can be stored ahead.
  auto inOrder = [&]() -> std::expected<void, quorerr::StoreEventError> {
    if (auto failed = firstSignatureFailure(checks, running.verdicts()))
      return std::unexpected(*failed);
    return storeMessages(tx, 0);
  };
  const size_t mark = tx.queuedNotifications();
  if (auto begun = tx.Exec("SAVEPOINT " + std::string(kAheadSavepoint)); !begun) {
    quorlog::Logf("warning: storing messages ahead of their signature checks: %s",
                  begun.error().c_str());
    if (tx.Ended())
      return std::unexpected(eventError(0, msgs_[0], begun.error().Wrap("SAVEPOINT")));
    return inOrder();
  }
  // The messages stored ahead write only their channels' databases (ErrAccountRowAhead):
  // the reads of those are held, the account database's and the other channels' go on.
  std::vector<std::string> held;
  for (const Bytes& channel : channels_) held.push_back(backend_.channelSchemaName(channel));
  if (auto holding = tx.holdOtherReads(std::move(held)); !holding) {
    quorlog::Logf("warning: storing messages ahead of their signature checks: %s",
                  holding.error().c_str());
    (void)tx.Exec("RELEASE " + std::string(kAheadSavepoint));
    return inOrder();
  }
  BackendInternals internals(backend_);
  internals.holdCachedRows();

  // Waits for the verdicts and ends the savepoint: released when every check passed, the
  // held cache entries published; rolled back when one failed, the rows taken out of the
  // row batch and the held entries dropped. A rollback to the savepoint that fails leaves
  // the messages in the write, which then fails as a whole (WriteTx::End: nothing of it is
  // committed). Then the other tasks' reads go on. A write whose transaction ended
  // meanwhile fails at message `at`, the one storing stopped at (none: that message's own
  // failure is reported): the savepoint went with it.
  storedAhead_ = true;
  auto settle = [&](std::optional<size_t> at) -> std::optional<quorerr::StoreEventError> {
    auto failed = firstSignatureFailure(checks, running.verdicts());
    bool undone = true;
    if (failed) {
      if (auto rolledBack = tx.Exec("ROLLBACK TO " + std::string(kAheadSavepoint)); !rolledBack) {
        quorlog::Logf(
            "error: rolling back the messages stored ahead of a failed signature check: %s",
            rolledBack.error().c_str());
        // The rows stay in the row batch, which the write's close drops and has the store
        // forget, with the rest of the write's.
        undone =
            tx.End(rolledBack.error().Wrapf("ROLLBACK TO %s", std::string(kAheadSavepoint).c_str()))
                .has_value();
      } else {
        auto undone_rows = tx.takeBackNotifications(mark);
        quorlog::Logf(
            "debug: storeMessagesAhead: %zu rows stored ahead of a failed signature "
            "check undone",
            undone_rows.size());
      }
    }
    if (auto released = tx.Exec("RELEASE " + std::string(kAheadSavepoint)); !released) {
      quorlog::Logf("warning: releasing the savepoint of messages stored ahead: %s",
                    released.error().c_str());
      if (!failed && at && tx.Ended())
        failed = eventError(*at, msgs_[*at], released.error().Wrap("RELEASE"));
    }
    // Rows of a write whose transaction ended are gone from the database: never published.
    if (failed || tx.Ended()) {
      internals.dropCachedRows();
    } else {
      internals.publishCachedRows();
    }
    // Messages that could not be undone at all stay out of the other tasks' reads until the
    // write's close rolls them back.
    if (undone) {
      if (auto reads = tx.releaseOtherReads(); !reads) {
        quorlog::Logf("warning: releasing the reads held while messages were stored ahead: %s",
                      reads.error().c_str());
      }
    }
    return failed;
  };

  // Once every verdict is in, the messages stored so far are settled and the rest stored
  // in order: the hold lasts no longer than the checks. So does a message whose storing
  // needs more than its channel's database (ErrAccountRowAhead): it is stored again, in
  // order, after the verdicts.
  for (size_t i = 0; i < msgs_.size(); ++i) {
    if (running.failedYet() || running.doneYet() || !storableAhead(msgs_[i])) {
      if (auto failed = settle(i)) return std::unexpected(*failed);
      return storeMessages(tx, i);
    }
    if (auto stored = storeMessage(tx, i); !stored) {
      if (stored.error().Cause && stored.error().Cause->Is(ErrAccountRowAhead)) {
        if (auto failed = settle(i)) return std::unexpected(*failed);
        return storeMessages(tx, i);
      }
      if (auto failed = settle(std::nullopt)) return std::unexpected(*failed);
      return stored;
    }
    if (storedAheadHook_) storedAheadHook_(i);
  }
  if (auto failed = settle(msgs_.size() - 1)) return std::unexpected(*failed);
  return {};
}

Result<void> ContainerStorer::storeEvent(WriteTx& tx, events::Event& event, VerifyStep step) {
  event.SetBackend(&backend_);
  if (auto verified = (event.*step)(); !verified) {
    QUOR_TRY_ASSIGN(bool duplicate, eventIsDuplicate(tx, event));
    if (duplicate) return Ok();
    return Fail(verified.error());
  }
  QUOR_TRY_ASSIGN_WRAP(auto mapped, "getRow", getRow(tx, event));
  if (!mapped.second) return Ok();
  QUOR_TRY_WRAP("storeRow", storeMappedRow(backend_, tx, std::move(mapped.first), cskParent_));
  return Ok();
}

Result<std::pair<std::shared_ptr<Row>, bool>> ContainerStorer::getRow(WriteTx& tx,
                                                                      const events::Event& event) {
  MapContext c{backend_, &tx, cskParent_, MapMode::kStore, ahead_.get()};
  auto mapped = mapEvent(c, event);
  if (!mapped) {
    return Fail(mapped.error().Wrapf("eventToRow(%s %s)", std::string(event.EventType()).c_str(),
                                     LowerHex(event.Footer.Hash).c_str()));
  }
  return mapped;
}

// Only the row's table and id matter here: the mapping runs without side effects, and a
// failure to derive a row means the event is no duplicate.
Result<bool> ContainerStorer::eventIsDuplicate(WriteTx& tx, const events::Event& event) {
  MapContext c{backend_, &tx, cskParent_, MapMode::kIdentify};
  auto mapped = mapEvent(c, event);
  if (!mapped || !mapped->first || !mapped->second) return false;
  return BackendInternals(backend_).rowIsDuplicate(tx, *mapped->first);
}

}  // namespace quor::client_backend
