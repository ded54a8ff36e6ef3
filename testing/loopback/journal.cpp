/*
 * Keeps the events the server has accepted, in order, and finds them by hash. A request takes a
 * mark, then stamps, verifies and adds its events one by one; if one is refused, Rollback returns
 * to the mark. Stamp comes before Add because the stored copy must carry the hint and time. Add
 * also notes the account, organisation and channel each event concerns.
 */
#include "testing/loopback/journal.h"

#include "quorlib/events/account_key_ring.h"
#include "quorlib/events/channel_member_event.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/org_member_event.h"
#include "quorlib/events/session_key_share.h"

#include <sodium.h>

#include <algorithm>

namespace quor::loopback {

namespace kinds = events::kinds;

Journal::Journal(std::string_view host, quortime::Clock clock)
    : store_(testing::TestBackend::NewServerStore(host)), clock_(std::move(clock)) {
  if (!clock_) clock_ = quortime::now;
}

const JournalEntry* Journal::Find(BytesView hash) const {
  auto it = at_.find(Bytes(hash));
  return it == at_.end() ? nullptr : &entries_[it->second];
}

// An unknown key ring gives empty bytes, not an error, so callers must test for that before
// comparing accounts.
Bytes Journal::AccountOfKeyRing(BytesView key_ring) const {
  auto it = key_ring_account_.find(Bytes(key_ring));
  return it == key_ring_account_.end() ? Bytes() : it->second;
}

void Journal::Stamp(events::Event& event) {
  Bytes hint(kHintSize, '\0');
  do {
    randombytes_buf(hint.data(), hint.size());
  } while (hints_.contains(hint));
  hints_.insert(hint);
  const int64_t now = quortime::MillisecondsSinceUnix(clock_());
  // Times rise even if the clock stands or goes back: after 1000, readings of 1000 and 900 give
  // 1001 and 1002. A negative reading counts as 0 so that the cast cannot wrap.
  last_time_ = std::max<uint64_t>(now > 0 ? static_cast<uint64_t>(now) : 0, last_time_ + 1);
  event.Header.Auxiliary.ServerHint = std::move(hint);
  event.Header.Auxiliary.ServerCreationTime = last_time_;
}

Result<size_t> Journal::Add(const events::Event& event) {
  // Comes first, so an event the store refuses leaves the journal's own tables untouched.
  QUOR_TRY(store_->AddEvent(event));
  const events::EventHeader& h = event.Header;
  JournalEntry e{event, entries_.size(), std::string(event.EventType()), {}, {}, {}, {}, {}};
  // Intake parses events against a view that is local to the request; the kept copy must not go on
  // pointing to it.
  e.event.SetBackend(nullptr);
  e.author_account = AccountOfKeyRing(h.AuthorHash);
  // The channel of an event that hangs below a session key.
  auto channel_of_key = [&](BytesView key) {
    const JournalEntry* k = Find(key);
    return k == nullptr ? Bytes() : k->channel;
  };
  const std::string_view kind = e.kind;
  if (kind == kinds::EventPartAccount) {
    e.subject_account = event.Footer.Hash;
  } else if (kind == kinds::EventPartAccountKeyRing || kind == kinds::EventPartDevice) {
    e.subject_account = h.ParentHash;
  } else if (kind == kinds::EventPartOrg) {
    e.org = event.Footer.Hash;
  } else if (const auto* m = event.As<events::EventPartOrgMemberEvent>()) {
    e.org = h.ParentHash;
    e.subject_account = AccountOfKeyRing(m->AccountKeyRingHash);
    e.state = m->State;
  } else if (kind == kinds::EventPartOrgJoinRequest || kind == kinds::EventPartAutoAddToChannel) {
    e.org = h.ParentHash;
  } else if (kind == kinds::EventPartChannel) {
    e.org = h.ParentHash;
    e.channel = event.Footer.Hash;
  } else if (const auto* cm = event.As<events::EventPartChannelMemberEvent>()) {
    e.channel = h.ParentHash;
    e.subject_account = AccountOfKeyRing(cm->AccountKeyRingHash);
    e.state = cm->State.value_or(Bytes());
  } else if (kind == kinds::EventPartChannelSessionKey || kind == kinds::EventPartChannelHWM) {
    e.channel = h.ParentHash;
  } else if (const auto* share = event.As<events::EventPartChannelSessionKeyShare>()) {
    e.channel = channel_of_key(h.ParentHash);
    e.subject_account = AccountOfKeyRing(share->RecipientKeyringHash);
  } else if (kind == kinds::EventPartMessage) {
    e.channel = channel_of_key(h.ParentHash);
  }
  if (kind == kinds::EventPartAccountKeyRing) key_ring_account_[event.Footer.Hash] = h.ParentHash;
  at_.emplace(event.Footer.Hash, e.index);
  entries_.push_back(std::move(e));
  return entries_.size() - 1;
}

// Entries leave from the back, each unindexed before it is popped because `e` refers into it. Used
// hints and the last time are kept, so a refused event's values are not given out again.
void Journal::Rollback(const Mark& mark) {
  ++generation_;
  store_->Restore(mark.store);
  while (entries_.size() > mark.entries) {
    const JournalEntry& e = entries_.back();
    at_.erase(e.event.Footer.Hash);
    key_ring_account_.erase(e.event.Footer.Hash);
    entries_.pop_back();
  }
}

}  // namespace quor::loopback
