// The test backend as a store of verified events: each event kept whole, its record added
// for the views, and checkpoints to go back to.

#include "quorlib/events/account.h"
#include "quorlib/events/account_key_ring.h"
#include "quorlib/events/channel.h"
#include "quorlib/events/channel_member_event.h"
#include "quorlib/events/message.h"
#include "quorlib/events/org.h"
#include "quorlib/events/org_member_event.h"
#include "quorlib/events/server.h"
#include "quorlib/events/session_key.h"
#include "testing/test_state.h"

namespace quor::testing {

// Each error return comes before the first change to the state, so a failed call leaves the tables
// and the event list as they were.
Result<void> TestBackend::AddEvent(const events::Event& event) {
  const events::EventHeader& h = event.Header;
  const Bytes& hash = event.Footer.Hash;
  const std::string kind(event.EventType());

  TestRecord r;
  r.hash = hash;
  r.parent = h.ParentHash;
  r.time = h.Auxiliary.ServerCreationTime;
  r.hint = h.Auxiliary.ServerHint;

  // Held to the end, so other threads see the record and the kept event appear together, and the
  // pointers that Find returns stay valid while they are read.
  std::lock_guard lock(state_->mu);
  State& st = *state_;
  // Only hashes that came through AddEvent count here. A record put into a table by other means
  // passes this check and is replaced in place by the Add below.
  if (st.event_at.contains(hash)) return Failf("AddEvent(%s): already added", kind.c_str());
  // The account of a known key ring, or nullptr.
  auto account_of = [&](BytesView key_ring) -> const Bytes* {
    // A key ring's parent is its account, so member events, which name a key ring, can be stored
    // and searched by account. The key ring must have been added first.
    const TestRecord* k = st.key_rings.Find(key_ring);
    return k == nullptr ? nullptr : &k->parent;
  };
  auto missing = [&](const char* what) {
    return Failf("AddEvent(%s): %s not found", kind.c_str(), what);
  };

  TestTable* table = nullptr;
  if (event.As<events::EventPartServer>()) {
    table = &st.servers;
  } else if (const auto* acc = event.As<events::EventPartAccount>()) {
    r.username = acc->Username;
    table = &st.accounts;
  } else if (const auto* ring = event.As<events::EventPartAccountKeyRing>()) {
    r.sig_public_key = ring->SigPublicKey;
    table = &st.key_rings;
  } else if (event.As<events::EventPartOrg>()) {
    r.author = h.AuthorHash;
    table = &st.orgs;
  } else if (const auto* m = event.As<events::EventPartOrgMemberEvent>()) {
    const Bytes* member = account_of(m->AccountKeyRingHash);
    if (member == nullptr) return missing("member key ring");
    r.member = *member;
    r.state = m->State;
    table = &st.org_members;
  } else if (event.As<events::EventPartChannel>()) {
    r.author = h.AuthorHash;
    table = &st.channels;
  } else if (const auto* cm = event.As<events::EventPartChannelMemberEvent>()) {
    const Bytes* member = account_of(cm->AccountKeyRingHash);
    if (member == nullptr) return missing("member key ring");
    r.member = *member;
    // A channel member event may carry no state; it is then stored as an empty one.
    r.state = cm->State.value_or(Bytes());
    table = &st.channel_members;
  } else if (event.As<events::EventPartChannelSessionKey>()) {
    r.author = h.AuthorHash;
    table = &st.session_keys;
  } else if (const auto* msg = event.As<events::EventPartMessage>()) {
    // A message names its session key as parent, and that key's parent is the channel. Storing the
    // channel in the record lets the search for a channel's last message match on it directly,
    // without going through the session keys.
    const TestRecord* key = st.session_keys.Find(h.ParentHash);
    if (key == nullptr) return missing("session key");
    r.channel = key->parent;
    // A message without an author is accepted and keeps an empty member.
    if (!h.AuthorHash.empty()) {
      const Bytes* author = account_of(h.AuthorHash);
      if (author == nullptr) return missing("author key ring");
      r.member = *author;
    }
    r.category = msg->Category;
    table = &st.messages;
  }
  // An event of a kind not listed above gets no record but is still kept in the event list.
  if (table != nullptr) table->Add(std::move(r));

  events::Event kept = event;
  kept.SetBackend(nullptr);
  // The size before the push is the index the event is about to get, so this must come before
  // push_back.
  st.event_at.emplace(hash, st.events.size());
  st.events.push_back(std::move(kept));
  return Ok();
}

// Returns a copy made under the lock, so the caller can go through it while other threads add
// events.
std::vector<events::Event> TestBackend::Events() const {
  std::lock_guard lock(state_->mu);
  return state_->events;
}

std::optional<events::Event> TestBackend::FindEvent(BytesView hash) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->event_at.find(Bytes(hash));
  if (it == state_->event_at.end()) return std::nullopt;
  return state_->events[it->second];
}

// Stores only sizes, no records. With 3 events kept, it notes 3, and Restore later cuts the list
// back to that length.
TestBackend::Checkpoint TestBackend::TakeCheckpoint() const {
  std::lock_guard lock(state_->mu);
  Checkpoint out;
  for (size_t i = 0; i < Tables::kTables.size(); ++i) {
    out.tables[i] = ((*state_).*Tables::kTables[i]).Mark();
  }
  out.events = state_->events.size();
  return out;
}

// Goes backwards only: restoring an older checkpoint and then a newer one does not bring the
// dropped events back. Injected failures and the server flag are not part of a checkpoint and stay
// as they are.
void TestBackend::Restore(const Checkpoint& checkpoint) {
  std::lock_guard lock(state_->mu);
  State& st = *state_;
  for (size_t i = 0; i < Tables::kTables.size(); ++i) {
    (st.*Tables::kTables[i]).Rewind(checkpoint.tables[i]);
  }
  while (st.events.size() > checkpoint.events) {
    // The index entry goes first, because the hash is read from the event that pop_back destroys.
    st.event_at.erase(st.events.back().Footer.Hash);
    st.events.pop_back();
  }
}

}  // namespace quor::testing
