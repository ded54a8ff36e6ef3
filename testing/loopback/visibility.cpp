#include "testing/loopback/visibility.h"

#include "quorlib/events/kind_names.h"
#include "quorlib/events/org_member_event.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace quor::loopback {
namespace {

namespace kinds = events::kinds;

constexpr size_t kWhole = std::numeric_limits<size_t>::max();

using Cutoffs = std::map<Bytes, size_t, std::less<>>;

void NoteMembership(Cutoffs& cutoffs, const Bytes& id, const JournalEntry& e) {
  cutoffs[id] = e.state == events::OrgStateBanned ? e.index : kWhole;
}

bool Within(const Cutoffs& cutoffs, const Bytes& id, size_t index) {
  auto it = cutoffs.find(id);
  return it != cutoffs.end() && index <= it->second;
}

// A member event of `account`: one that moves a cutoff.
bool MovesCutoff(const JournalEntry& e, BytesView account) {
  return e.subject_account == account && (e.kind == kinds::EventPartOrgMemberEvent ||
                                          e.kind == kinds::EventPartChannelMemberEvent);
}

// The event belongs to a history the account sees, and within it to the account: session
// key shares only to or by it, read markers only by it.
bool InHistory(const AccountVisibility& v, const JournalEntry& e, BytesView account) {
  const bool within = !e.channel.empty() ? Within(v.channel_cutoffs, e.channel, e.index)
                      : !e.org.empty()   ? Within(v.org_cutoffs, e.org, e.index)
                                         : false;
  if (!within) return false;
  if (e.kind == kinds::EventPartChannelSessionKeyShare) {
    return e.subject_account == account || e.author_account == account;
  }
  if (e.kind == kinds::EventPartChannelHWM) return e.author_account == account;
  return true;
}

// An account, key ring, profile or verification event the account sees.
bool AboutSomeoneSeen(const AccountVisibility& v, const JournalEntry& e, BytesView account) {
  if (e.kind == kinds::EventPartAccount || e.kind == kinds::EventPartAccountKeyRing) {
    return v.appearing.contains(e.subject_account);
  }
  if (e.kind == kinds::EventPartProfile) return v.appearing.contains(e.author_account);
  if (e.kind == kinds::EventPartPeerKeyRingVerification) return e.author_account == account;
  return false;
}

// Works the account's whole set out from the journal.
void WorkOut(const Journal& journal, BytesView account, AccountVisibility& v) {
  const auto& entries = journal.entries();
  v.org_cutoffs.clear();
  v.channel_cutoffs.clear();
  for (const JournalEntry& e : entries) {
    if (e.subject_account != account) continue;
    if (e.kind == kinds::EventPartOrgMemberEvent) NoteMembership(v.org_cutoffs, e.org, e);
    if (e.kind == kinds::EventPartChannelMemberEvent) {
      NoteMembership(v.channel_cutoffs, e.channel, e);
    }
  }
  // A channel's history ends for the account where its organisation's does: while the
  // account's newest member event in the channel's organisation is "b", nothing of the
  // channel after that event; re-admitted there, the channel's own cutoff holds again.
  for (const JournalEntry& e : entries) {
    if (e.kind != kinds::EventPartChannel) continue;
    auto channel = v.channel_cutoffs.find(e.channel);
    auto org = v.org_cutoffs.find(e.org);
    if (channel == v.channel_cutoffs.end() || org == v.org_cutoffs.end()) continue;
    channel->second = std::min(channel->second, org->second);
  }

  std::vector<bool> visible(entries.size(), false);
  v.appearing = {Bytes(account)};
  for (const JournalEntry& e : entries) {
    if (!InHistory(v, e, account)) continue;
    visible[e.index] = true;
    if (!e.subject_account.empty()) v.appearing.insert(e.subject_account);
    if (!e.author_account.empty()) v.appearing.insert(e.author_account);
  }
  for (const JournalEntry& e : entries) {
    if (AboutSomeoneSeen(v, e, account)) visible[e.index] = true;
  }

  v.indices.clear();
  for (size_t i = 0; i < visible.size(); ++i) {
    if (visible[i]) v.indices.push_back(i);
  }
  v.covered = entries.size();
  v.journal_generation = journal.Generation();
}

// Takes in the entries accepted since `v` was last brought up to date; false when one of
// them changes how the older ones are judged (nothing taken in then).
bool TakeIn(const Journal& journal, BytesView account, AccountVisibility& v) {
  const auto& entries = journal.entries();
  std::vector<size_t> added;
  for (size_t i = v.covered; i < entries.size(); ++i) {
    const JournalEntry& e = entries[i];
    if (MovesCutoff(e, account)) return false;
    if (e.kind == kinds::EventPartChannel && v.channel_cutoffs.contains(e.channel)) return false;
    const bool in_history = InHistory(v, e, account);
    if (in_history) {
      for (const Bytes* who : {&e.subject_account, &e.author_account}) {
        // Someone new in the histories: their older events become visible.
        if (!who->empty() && !v.appearing.contains(*who)) return false;
      }
    }
    if (in_history || AboutSomeoneSeen(v, e, account)) added.push_back(i);
  }
  v.indices.insert(v.indices.end(), added.begin(), added.end());
  v.covered = entries.size();
  return true;
}

}  // namespace

std::vector<size_t> VisibleTo(const Journal& journal, BytesView account) {
  AccountVisibility v;
  WorkOut(journal, account, v);
  return std::move(v.indices);
}

const AccountVisibility& VisibleSets::For(const Journal& journal, BytesView account) {
  auto it = accounts_.find(account);
  if (it == accounts_.end()) it = accounts_.emplace(Bytes(account), AccountVisibility{}).first;
  AccountVisibility& v = it->second;
  const bool current = v.epoch != 0 && v.journal_generation == journal.Generation() &&
                       v.covered <= journal.entries().size();
  if (!current || !TakeIn(journal, account, v)) {
    WorkOut(journal, account, v);
    v.epoch = ++epochs_;
  }
  return v;
}

}  // namespace quor::loopback
