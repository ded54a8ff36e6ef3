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

// For each organisation or channel with a member event of the account: the last index of
// its history the account sees (kWhole when all of it).
using Cutoffs = std::map<Bytes, size_t, std::less<>>;

void NoteMembership(Cutoffs& cutoffs, const Bytes& id, const JournalEntry& e) {
  cutoffs[id] = e.state == events::OrgStateBanned ? e.index : kWhole;
}

bool Within(const Cutoffs& cutoffs, const Bytes& id, size_t index) {
  auto it = cutoffs.find(id);
  return it != cutoffs.end() && index <= it->second;
}

// A channel's history ends for the account where its organisation's does: while the
// account's newest member event in the channel's organisation is "b", nothing of the
// channel after that event; re-admitted there, the channel's own cutoff holds again.
void EndChannelsWithTheirOrg(const std::vector<JournalEntry>& entries, const Cutoffs& orgs,
                             Cutoffs& channels) {
  for (const JournalEntry& e : entries) {
    if (e.kind != kinds::EventPartChannel) continue;
    auto channel = channels.find(e.channel);
    auto org = orgs.find(e.org);
    if (channel == channels.end() || org == orgs.end()) continue;
    channel->second = std::min(channel->second, org->second);
  }
}

}  // namespace

std::vector<size_t> VisibleTo(const Journal& journal, BytesView account) {
  const auto& entries = journal.entries();
  Cutoffs orgs, channels;
  for (const JournalEntry& e : entries) {
    if (e.subject_account != account) continue;
    if (e.kind == kinds::EventPartOrgMemberEvent) NoteMembership(orgs, e.org, e);
    if (e.kind == kinds::EventPartChannelMemberEvent) NoteMembership(channels, e.channel, e);
  }
  EndChannelsWithTheirOrg(entries, orgs, channels);

  std::vector<bool> visible(entries.size(), false);
  std::set<Bytes, std::less<>> appearing{Bytes(account)};
  for (const JournalEntry& e : entries) {
    const bool in_history = !e.channel.empty() ? Within(channels, e.channel, e.index)
                            : !e.org.empty()   ? Within(orgs, e.org, e.index)
                                               : false;
    if (!in_history) continue;
    if (e.kind == kinds::EventPartChannelSessionKeyShare) {
      if (e.subject_account != account && e.author_account != account) continue;
    } else if (e.kind == kinds::EventPartChannelHWM) {
      if (e.author_account != account) continue;
    }
    visible[e.index] = true;
    if (!e.subject_account.empty()) appearing.insert(e.subject_account);
    if (!e.author_account.empty()) appearing.insert(e.author_account);
  }

  for (const JournalEntry& e : entries) {
    if (e.kind == kinds::EventPartAccount || e.kind == kinds::EventPartAccountKeyRing) {
      if (appearing.contains(e.subject_account)) visible[e.index] = true;
    } else if (e.kind == kinds::EventPartProfile) {
      if (appearing.contains(e.author_account)) visible[e.index] = true;
    } else if (e.kind == kinds::EventPartPeerKeyRingVerification) {
      if (e.author_account == account) visible[e.index] = true;
    }
  }

  std::vector<size_t> out;
  for (size_t i = 0; i < visible.size(); ++i) {
    if (visible[i]) out.push_back(i);
  }
  return out;
}

}  // namespace quor::loopback
