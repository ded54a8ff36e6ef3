/*
 * Checks the events and identifier headers of organisation and channel requests, and keeps the
 * preferences of each organisation. CheckOrgShape picks the check by action name and answers with
 * a violation or nothing. SetOrgPreferences changes the stored map, notes for each member who is
 * not banned that the organisation's map is owed, and wakes the waiting polls.
 * TakeOrgPreferencesEntry later turns that note into the poll entry, so the two meet only in the
 * server state: org_preferences holds the values, pending_org_preferences who is owed them.
 */
#include "testing/loopback/org_actions.h"

#include "quorlib/events/container/container.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/org_member_event.h"
#include "quorlib/util/hex.h"
#include "testing/loopback/wire.h"

#include <nlohmann/json.hpp>

namespace quor::loopback {
namespace {

namespace kinds = events::kinds;

bool HasIdentifier(const Call& c) {
  return c.req.First("Org-Identifier").has_value() ||
         c.req.First("Channel-Identifier").has_value();
}

std::optional<Reply> CheckNewOrg(Call& c, const events::EventBucket& events) {
  if (HasIdentifier(c)) return Violation(c, "identifier header on new-org");
  // The size is tested first, so that events[0] can be read and the loop below has at least the
  // owner's event to check.
  if (events.size() < 2 || events[0].EventType() != kinds::EventPartOrg) {
    return Violation(c, "new-org does not begin with the organisation and its owner");
  }
  const Bytes& org = events[0].Footer.Hash;
  for (size_t i = 1; i < events.size(); ++i) {
    const auto* m = events[i].As<events::EventPartOrgMemberEvent>();
    if (m == nullptr || events[i].Header.ParentHash != org) {
      return Violation(c, "new-org event " + std::to_string(i) + " is no member event of it");
    }
    // The chain starts empty at the first member event, and each later one names the event before
    // it: with three events, events[1] has no previous hash and events[2] carries the hash of
    // events[1].
    const Bytes want_prev = i == 1 ? Bytes() : events[i - 1].Footer.Hash;
    if (events[i].Header.PrevHash != want_prev) {
      return Violation(c, "new-org member event " + std::to_string(i) + " is not chained");
    }
    // The creator signs their own membership: the key ring made owner must be the author of the
    // event.
    if (i == 1 && (m->State != events::OrgStateOwner ||
                   m->AccountKeyRingHash != events[i].Header.AuthorHash)) {
      return Violation(c, "new-org member event 1 is not the creator's \"o\"");
    }
  }
  return std::nullopt;
}

std::optional<Reply> CheckNewChannel(Call& c, const events::EventBucket& events) {
  auto org = c.req.First("Org-Identifier");
  if (!org) return Violation(c, "Org-Identifier missing on new-channel");
  auto id = DecodeIdentifier(*org);  // Dispatch has checked it names a known organisation
  // An empty bucket or an identifier that does not decode must be caught before events[0] and
  // id->hash are read; the order of the conditions sees to that.
  if (events.empty() || events[0].EventType() != kinds::EventPartChannel || !id ||
      events[0].Header.ParentHash != id->hash) {
    return Violation(c, "Org-Identifier does not name the channel's organisation");
  }
  return std::nullopt;
}

std::optional<Reply> CheckJoinRequest(Call& c, const events::EventBucket& events) {
  if (HasIdentifier(c)) return Violation(c, "identifier header on new-org-join-request");
  if (events.size() != 1 || events[0].EventType() != kinds::EventPartOrgJoinRequest) {
    return Violation(c, "new-org-join-request carries no single join request");
  }
  return std::nullopt;
}

// The identifier headers of the membership actions: the organisation (and the channel) the
// stored events belong to.
enum class Ids { kOrg, kOrgOnly, kOrgAndChannel };

// kOrg leaves a Channel-Identifier unread, kOrgOnly refuses one and kOrgAndChannel requires one.
// The organisation and channel of an event are taken from its journal entry, so the comparison at
// the end works only for events that the journal already holds.
std::optional<Reply> CheckIdentifiers(Call& c, std::string_view action, Ids ids,
                                      const events::EventBucket& events) {
  const std::string a(action);
  auto org_header = c.req.First("Org-Identifier");
  if (!org_header) return Violation(c, "Org-Identifier missing on " + a);
  auto org = DecodeIdentifier(*org_header);
  if (!org) return Violation(c, "Org-Identifier does not decode on " + a);
  auto channel_header = c.req.First("Channel-Identifier");
  if (ids == Ids::kOrgOnly && channel_header) {
    return Violation(c, "Channel-Identifier on " + a);
  }
  std::optional<HashWithHint> channel;
  if (ids == Ids::kOrgAndChannel) {
    if (!channel_header) return Violation(c, "Channel-Identifier missing on " + a);
    channel = DecodeIdentifier(*channel_header);
    // An identifier that does not decode, an unknown hash, an event of another kind and a channel
    // of another organisation all end in the same violation.
    const JournalEntry* ch = channel ? c.s.journal.Find(channel->hash) : nullptr;
    if (ch == nullptr || ch->kind != kinds::EventPartChannel || ch->org != org->hash) {
      return Violation(c, "Channel-Identifier does not name a channel of the organisation on " +
                              a);
    }
  }
  for (const events::Event& ev : events) {
    const JournalEntry* e = c.s.journal.Find(ev.Footer.Hash);
    if (e == nullptr) continue;
    // The channel was matched to the organisation above, so comparing the channel is enough when
    // there is one.
    if (channel ? e->channel != channel->hash : e->org != org->hash) {
      return Violation(c, "identifier headers do not name the events' " +
                              std::string(channel ? "channel" : "organisation") + " on " + a);
    }
  }
  return std::nullopt;
}

// The newest member event of `account` in `org`, its state; empty when none.
std::string StateOf(const ServerState& s, BytesView org, BytesView account) {
  // The journal is in acceptance order, so the last match is the current state. An account that
  // never was a member keeps the empty string, which equals no state that grants a right.
  std::string state;
  for (const JournalEntry& e : s.journal.entries()) {
    if (e.kind == kinds::EventPartOrgMemberEvent && e.org == org && e.subject_account == account) {
      state = e.state;
    }
  }
  return state;
}

// Everything is checked before the first change, so a request that is turned away leaves the
// preferences as they were. Malformed input is a violation and is found before the sender's role
// is looked at; a missing role is only a refusal.
Reply SetOrgPreferences(Call& c) {
  auto org_header = c.req.First("Org-Identifier");
  if (!org_header) return Violation(c, "Org-Identifier missing");
  auto id = DecodeIdentifier(*org_header);
  if (!id) return Violation(c, "Org-Identifier does not decode");
  util::BytesReader reader(c.req.body);
  auto parsed = container::Unmarshal(reader, nullptr);
  if (!parsed) return Violation(c, "container does not parse: " + parsed.error().Text());
  if (!parsed->EventBucket.empty()) return Violation(c, "events on set-org-preferences");
  for (const auto& [name, value] : parsed->BytesData) {
    if (name != "SetPreferences" && name != "ClearPreferences") {
      return Violation(c, "unexpected entry " + name);
    }
  }
  // Both entries must be present, but either may be JSON null, which means nothing to set or
  // nothing to clear.
  nlohmann::json set, clear;
  if (!parsed->GetJSON("SetPreferences", set) || !parsed->GetJSON("ClearPreferences", clear)) {
    return Violation(c, "SetPreferences or ClearPreferences missing or not JSON");
  }
  if (!set.is_null() && !set.is_object()) return Violation(c, "SetPreferences is no object");
  if (!clear.is_null() && !clear.is_array()) return Violation(c, "ClearPreferences is no array");
  if (set.is_object()) {
    for (const auto& [k, v] : set.items()) {
      if (!v.is_string()) return Violation(c, "SetPreferences value of " + k + " is no text");
    }
  }
  // A null list is walked as an empty array, because iterating a JSON null is not what the type
  // check above allowed for.
  for (const auto& v : clear.is_null() ? nlohmann::json::array() : clear) {
    if (!v.is_string()) return Violation(c, "ClearPreferences holds a value that is no text");
  }

  const std::string state = StateOf(c.s, id->hash, c.session->account);
  if (state != events::OrgStateOwner && state != events::OrgStateAdmin) {
    return Refusal(400, "only owners and admins can set organisation preferences");
  }
  // The first request for an organisation creates its empty map here.
  auto& prefs = c.s.org_preferences[id->hash];
  if (set.is_object()) {
    for (const auto& [k, v] : set.items()) prefs[k] = v.get<std::string>();
  }
  // Clearing comes after setting, so a key named in both is gone: setting "a" to "1" and clearing
  // "a" in one request leaves no "a".
  if (clear.is_array()) {
    for (const auto& v : clear) prefs.erase(v.get<std::string>());
  }
  // Every current member gets the whole map in its next poll reply.
  std::map<Bytes, std::string> states;
  // Later entries overwrite earlier ones, which leaves the newest state of each account. A member
  // who was banned and then taken back counts as current.
  for (const JournalEntry& e : c.s.journal.entries()) {
    if (e.kind == kinds::EventPartOrgMemberEvent && e.org == id->hash) {
      states[e.subject_account] = e.state;
    }
  }
  for (const auto& [account, s] : states) {
    // Only the organisation's id is noted, not the values. Two changes before a member's next poll
    // therefore reach it as one map with the latest values.
    if (s != events::OrgStateBanned) c.s.pending_org_preferences[account].insert(id->hash);
  }
  // Polls being held must look again, or the members would get the change only when their hold
  // ends.
  c.s.changed.notify_all();
  return StatusReply(200);
}

}  // namespace

std::optional<Reply> CheckOrgShape(Call& c, std::string_view action,
                                   const events::EventBucket& events) {
  if (action == "new-org") return CheckNewOrg(c, events);
  if (action == "new-channel") return CheckNewChannel(c, events);
  if (action == "new-org-join-request") return CheckJoinRequest(c, events);
  if (action == "org-add-member" || action == "set-org-member-state") {
    return CheckIdentifiers(c, action, Ids::kOrg, events);
  }
  if (action == "delete-org") return CheckIdentifiers(c, action, Ids::kOrgOnly, events);
  if (action == "channel-add-member" || action == "new-channel-member-state" ||
      action == "delete-channel" || action == "rotate-keys" || action == "send-message") {
    return CheckIdentifiers(c, action, Ids::kOrgAndChannel, events);
  }
  return std::nullopt;
}

std::vector<Action> OrgActions() {
  return {{"POST", "action/account/set-org-preferences", Scope::kAccount, false,
           SetOrgPreferences}};
}

// Takes what is owed: the note is erased, so a second call without a new change gives nullopt. The
// values are read at this moment, and a cleared key shows only by its absence from the map.
std::optional<Bytes> TakeOrgPreferencesEntry(ServerState& s, BytesView account) {
  auto it = s.pending_org_preferences.find(Bytes(account));
  if (it == s.pending_org_preferences.end() || it->second.empty()) return std::nullopt;
  nlohmann::json entry = nlohmann::json::object();
  for (const Bytes& org : it->second) entry[util::HexLower(org)] = s.org_preferences[org];
  // Erased only after the loop, which walks the set that `it` points to.
  s.pending_org_preferences.erase(it);
  const std::string text = entry.dump();
  return Bytes(text.begin(), text.end());
}

}  // namespace quor::loopback
