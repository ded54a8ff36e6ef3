#pragma once

// ContainerStorer: stores one batch of events (a container from the server, a bucket of
// locally built events, or one event) in a write of the store.
//
// The order is fixed: every event that is not a message is verified in full and stored
// first, in batch order; then the signatures of the selected messages are checked; then the
// messages are verified without hash and signature and stored, in batch order. Later events
// are verified against the rows earlier events of the batch inserted (the rules' lookups
// run as reads inside the open write).
//
// Message signatures are checked by chain segment and author: in a run of signed regular
// messages of the batch each following the one before, an author's message with chain
// knowledge 2 (full) vouches, through the hash chain it signs, for that author's earlier
// messages of the run, which skip their own check; one with chain knowledge 3 (partial,
// own) vouches for the author's directly preceding one. Message hashes are checked once,
// while the batch is prepared; the selected signatures are checked side by side on a few
// tasks when there are many (sig_checks.h). Then the storing task does not wait for them:
// it stores the regular messages inside a savepoint of the write while the checks run, and
// a failed check rolls the savepoint back (see storeMessagesAhead), so that the outcome is
// the one of the fixed order above. Meanwhile no other task meets those messages: its reads
// of the batch's channels wait, and the cache entries of the storing task are held back
// until every check has passed; its reads of the account database and of other channels
// go on, as the messages stored ahead write nothing there. Once the checks are done the
// rest is stored in order. Messages whose storing changes more than their channel's rows
// (retention policies, deletions, attachment rows in the account database) and databases
// without a journal, where no rollback undoes anything, are never stored ahead.
//
// With many messages, the work that depends on a message alone is done ahead on helper
// tasks (ahead_work.h): the hash checks and copies while the batch is prepared; the
// content hash checks, the rows' fields and the opening of the contents while the
// messages are stored, unless signature tasks run meanwhile. The storing task takes each
// result at the message's turn, so verdicts, errors and their order are those of doing
// the work there.
//
// A storer is used by one task, for one batch, and dropped: New, then StartTx and Store
// with that write (containers, buckets) or Store with the caller's write (one event).

#include "quorapp/client_backend/client_backend.h"
#include "quorlib/events/event.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/quorerr/store_event_error.h"
#include "quorlib/util/bytes.h"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

namespace quor::client_backend {

class ContainerStorer {
 public:
  // The batch of `events`: events with the hash of an earlier one dropped, then each
  // prepared in order (message hashes checked, channels of messages and deletions found,
  // signatures selected). The first failure is the StoreEventError of that event, its
  // Index its place in the deduplicated list, its message "prepareEvent() failed: %s".
  // `store` must outlive the storer.
  static std::expected<std::unique_ptr<ContainerStorer>, quorerr::StoreEventError> New(
      ClientBackend& store, std::span<const events::Event> events);

  ~ContainerStorer();
  ContainerStorer(const ContainerStorer&) = delete;
  ContainerStorer& operator=(const ContainerStorer&) = delete;

  // The channels whose databases the batch's write needs.
  const std::set<Bytes>& channels() const { return channels_; }

  // The batch's write, with the databases of every channel of channels() attached. More
  // than kMaxChannelDbsPerWrite channels: "Can't handle %v attached databases. Max is %v."
  // and no write is opened. Otherwise the write's start result.
  Result<std::unique_ptr<WriteTx>> StartTx();

  // Verifies and stores the batch in `tx` (which the caller closes). No error, or the
  // StoreEventError of the first event that failed, whose Index counts within the stage's
  // list: the non-message events ("storeEvent() w/Verify failed: %s"), the signature
  // checks ("VerifySignature() failed: %s") or the messages ("storeEvent()
  // w/VerifyWithoutHashAndSignature failed: %s"). Events that fail verification but whose
  // row is stored already count as stored. Called once.
  std::expected<void, quorerr::StoreEventError> Store(WriteTx& tx);

  // The messages whose signatures Store checks, in order: the singly checked ones (signed
  // messages of categories other than regular), then each segment's authors' lists.
  std::vector<const events::Event*> allSigChecks() const;

  // True when the batch has enough messages for work on helper tasks.
  bool large() const;

  // True when Store took the way of storing the messages while their signatures were still
  // being checked (inside a savepoint, with the reads of the batch's channels held back):
  // as many as it stored before the checks were done.
  bool storedAhead() const { return storedAhead_; }

  // For tests: `hook(i)` is called on the storing task right after message i was stored
  // ahead of the signature checks, while the other tasks' reads of the batch's channels
  // and the storing task's cache entries are still held back. Set before Store.
  void onStoredAhead(std::function<void(size_t)> hook) { storedAheadHook_ = std::move(hook); }

 private:
  explicit ContainerStorer(ClientBackend& store);

  // A message's hash check, and its copy when the check passed, made ahead.
  struct AheadMessage {
    AheadMessage() {}  // not zeroed first: a batch has thousands
    size_t seenKey = 0;
    Result<void> hashChecked;
    std::optional<events::Event> copy;
  };
  // Sorts a copy of one event, bound to the store, into the batch's lists; on failure the
  // lists are left as they were. A message's hash check and copy are taken from
  // `madeAhead` when given, else made here.
  Result<void> prepareEvent(const events::Event& event, AheadMessage* madeAhead);
  // Puts message msgs_[index] (signed, regular) into its segment and author's list.
  Result<void> addToSignGroups(size_t index);
  void addEventToSignList(std::vector<size_t>& list, size_t index) const;

  using VerifyStep = Result<void> (events::Event::*)() const;
  Result<void> storeEvent(WriteTx& tx, events::Event& event, VerifyStep step);
  Result<std::pair<std::shared_ptr<Row>, bool>> getRow(WriteTx& tx, const events::Event& event);
  Result<bool> eventIsDuplicate(WriteTx& tx, const events::Event& event);

  // The message stage: message msgs_[i]; the messages from `from` on, in order; and the
  // messages stored while `checks` are still running (when canStoreAhead).
  std::expected<void, quorerr::StoreEventError> storeMessage(WriteTx& tx, size_t i);
  std::expected<void, quorerr::StoreEventError> storeMessages(WriteTx& tx, size_t from);
  bool canStoreAhead(WriteTx& tx);
  std::expected<void, quorerr::StoreEventError> storeMessagesAhead(
      WriteTx& tx, std::span<const events::Event* const> checks);
  // The error of the first failed check, in list order.
  static std::optional<quorerr::StoreEventError> firstSignatureFailure(
      std::span<const events::Event* const> checks, const std::vector<Result<void>>& verdicts);

  ClientBackend& backend_;
  std::vector<events::Event> msgs_;         // message events, in batch order
  std::vector<events::Event> otherEvents_;  // every other event, in batch order
  std::set<Bytes> channels_;
  SessionKeyChannels cskParent_;  // session key hash -> channel id
  // Chain tip hash -> author key ring hash -> indexes into msgs_ whose signatures are
  // checked. The checks are listed ordered by tip hash, then by author hash
  // (allSigChecks); the order of the failures reported depends on it. A segment's authors
  // are few and kept in a list.
  using AuthorSignList = std::pair<Bytes, std::vector<size_t>>;
  std::unordered_map<Bytes, std::vector<AuthorSignList>> signGroups_;
  std::vector<size_t> alsoVerifySig_;  // indexes into msgs_, checked singly
  bool storedAhead_ = false;
  std::function<void(size_t)> storedAheadHook_;
  // The message stage's work done ahead (with many messages); last, so that its tasks
  // stop before the messages go.
  class MessageAhead;
  std::unique_ptr<MessageAhead> ahead_;
};

}  // namespace quor::client_backend
