#pragma once

// The loopback server's store: every event it has accepted, in acceptance order, each with
// the server hint and server time it was given and what the server needs to know of it to
// decide who may see it. The verifying store (the test backend in server mode) holds the
// same events as records. Not locked: the server guards it.

#include "quorlib/events/event.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/quortime/quortime.h"
#include "quorlib/util/bytes.h"
#include "testing/testbackend.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quor::loopback {

struct JournalEntry {
  events::Event event;  // as stored: server hint and time set, no Backend bound
  size_t index = 0;     // place in acceptance order
  std::string kind;
  Bytes org;      // the organisation whose history the event belongs to, if any
  Bytes channel;  // the channel whose history the event belongs to, if any
  Bytes author_account;  // the account of the author key ring, if any
  // The account the event is about: an account event itself, a key ring's or device's
  // account, the member of a member event, the recipient of a share.
  Bytes subject_account;
  std::string state;  // member events: the state letter
};

class Journal {
 public:
  // Size of every server hint.
  static constexpr size_t kHintSize = 48;

  // An empty store below the built-in server event of `host`; server times come from `clock`.
  Journal(std::string_view host, quortime::Clock clock);

  // The verifying store (IsServer true). Views for sessions come from its ViewFor.
  testing::TestBackend& store() { return *store_; }
  const events::Event& ServerEvent() const { return store_->ServerEvent(); }

  const std::vector<JournalEntry>& entries() const { return entries_; }
  // The entry of the event with `hash`, or nullptr.
  const JournalEntry* Find(BytesView hash) const;
  // The account of an accepted key ring, or empty.
  Bytes AccountOfKeyRing(BytesView key_ring) const;

  // Gives `event` a fresh server hint (kHintSize random bytes, unique server-wide) and the
  // next server time: the clock's milliseconds, or one more than the last time given,
  // whichever is greater (times rise strictly server-wide).
  void Stamp(events::Event& event);
  // Accepts a stamped, verified event: the store's record and a journal entry. Returns its
  // index. The store's error when it cannot take the event (nothing added then).
  Result<size_t> Add(const events::Event& event);

  // Where the journal stood, to go back to when a request is refused part-way.
  struct Mark {
    testing::TestBackend::Checkpoint store;
    size_t entries = 0;
  };
  Mark Begin() const { return Mark{store_->TakeCheckpoint(), entries_.size()}; }
  // Drops every event accepted after `mark`.
  void Rollback(const Mark& mark);
  // Changes with every Rollback: what was worked out from the entries before may no longer
  // hold, even where their count is the same again.
  uint64_t Generation() const { return generation_; }

 private:
  std::unique_ptr<testing::TestBackend> store_;
  quortime::Clock clock_;
  uint64_t last_time_ = 0;
  uint64_t generation_ = 0;
  std::set<Bytes> hints_;  // every hint handed out, refused events' included
  std::vector<JournalEntry> entries_;
  std::unordered_map<Bytes, size_t> at_;                 // event hash -> index
  std::unordered_map<Bytes, Bytes> key_ring_account_;    // key ring hash -> account
};

}  // namespace quor::loopback
