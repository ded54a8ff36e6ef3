/*
 * Adds accounts to organisations and channels as the stored organisation preferences ask for. Run
 * works through the stored join requests first and then takes notifications one at a time. React
 * sends join requests to reactToOJR and member events to reactToOME, and answers a notice of
 * stored preferences with another full pass. Both handlers read the preferences from the store for
 * the row at hand and do the adding through members_. Their errors end up in the log or are
 * dropped, so a failing row does not stop the loop.
 */
#include "quorapp/app/reactor.h"

#include "quorapp/client_backend/preferences/preferences.h"
#include "quorlib/events/auto_add_to_channel.h"
#include "quorlib/events/serialize.h"
#include "quorlib/quorerr/no_rows.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/httputil.h"
#include "quorlib/util/idtext.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <variant>

namespace quor::quorapp {

namespace {

using client_backend::ChannelMemberEventRow;
using client_backend::OrgJoinRequestRow;
using client_backend::OrgMemberEventRow;
using client_backend::OrgRow;

// Used for organisations and channels alike, so an automatic add does not ask for "a", the state
// that autoAddToChannels requires of an admin.
constexpr uint8_t kMemberState = 'm';

std::string Hex(BytesView b) { return util::HexLower(b); }

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes an unsigned char because std::tolower is undefined for the negative values
  // that a plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The binary digits of a state letter, as the failure of ChannelAddMember writes it.
std::string Binary(uint8_t v) {
  std::string out;
  // The lowest bit comes first and each later digit is put in front of it: 'm' is 109 and gives
  // 1101101. Testing after the body lets 0 give "0" instead of an empty text.
  do {
    out.insert(out.begin(), static_cast<char>('0' + (v & 1)));
    v >>= 1;
  } while (v != 0);
  return out;
}

// The newest channel member event of `account` in `channel` by insertion order; the
// no-rows error when it has none.
Result<std::shared_ptr<ChannelMemberEventRow>> NewestChannelMemberEvent(
    client_backend::ClientBackend& backend, BytesView channel, BytesView account) {
  QUOR_TRY_ASSIGN(auto rows,
                  backend.EnumerateRowsAs<ChannelMemberEventRow>(
                      "where parent = ? and account = ? order by rowid desc limit 1",
                      {client_backend::OwnedArg::Blob(channel),
                       client_backend::OwnedArg::Blob(account)}));
  // autoAddToChannels relies on this error to tell an account that has no event in the channel
  // from a read that failed.
  if (rows.empty()) return Fail(quorerr::ErrNoRows);
  return rows.front();
}

}  // namespace

// Matches whole domains, so an entry "corp.test" does not cover "mail.corp.test". The entries are
// lowered here but the user's domain is not, so the comparison relies on GetDomainFromEmail giving
// it in lower case. A username that is not an email address, or an empty list, gives false.
bool domainMatch(const std::vector<std::string>& domains, std::string_view username) {
  if (!util::IsEmailAddress(username)) {
    quorlog::Logf("debug: Reactor: Username is not email address");
    return false;
  }
  Result<std::string> domain = util::GetDomainFromEmail(username);
  if (!domain) {
    quorlog::Logf("warning: Reactor: unparseable email address: '%s'",
                  std::string(username).c_str());
    return false;
  }
  return std::any_of(domains.begin(), domains.end(),
                     [&](const std::string& d) { return Lower(d) == *domain; });
}

void PreferenceReactor::Run(std::stop_token halt, client_backend::NotificationQueue& queue) {
  // Done before the first Receive, so that join requests stored before the reactor started are
  // handled too.
  reactToStoredData();
  for (;;) {
    std::optional<client_backend::Notification> item = queue.Receive(halt);
    // An empty optional is the one way out of the loop; halt is handed to Receive so that a wait
    // can end.
    if (!item) break;
    React(*item);
  }
  queue.Close();
  quorlog::Logf("Reactor: stopped");
}

void PreferenceReactor::React(const client_backend::Notification& item) {
  if (const auto* batch = std::get_if<client_backend::RowBatch>(&item)) {
    for (const auto& row : batch->rows) {
      // Rows are told apart by their dynamic type, and other types are passed over. An error is
      // logged for its own row, so the rest of the batch is still handled.
      if (auto ojr = std::dynamic_pointer_cast<OrgJoinRequestRow>(row)) {
        if (Result<void> r = reactToOJR(*ojr); !r) {
          quorlog::Logf("Reactor: Error reactToOJR failed: %s", r.error().c_str());
        }
      } else if (auto ome = std::dynamic_pointer_cast<OrgMemberEventRow>(row)) {
        if (Result<void> r = reactToOME(*ome); !r) {
          quorlog::Logf("Reactor: Error reactToOME failed: %s", r.error().c_str());
        }
      }
    }
  } else if (const auto* notice = std::get_if<client_backend::NotifyEvent>(&item)) {
    // New preferences may cover join requests that were passed over earlier, so the stored ones
    // are gone through again, for all organisations and not just for the one that changed.
    if (notice->EventCode == client_backend::kOrgPreferencesStored) reactToStoredData();
  }
}

void PreferenceReactor::reactToStoredData() {
  quorlog::Logf("Reactor: analyzing stored data");
  auto orgs = backend_->EnumerateRowsAs<OrgRow>("", {});
  if (!orgs) {
    quorlog::Logf("Reactor: Error EnumerateRowsSimple failed: %s", orgs.error().c_str());
    return;
  }
  for (const auto& org : *orgs) reactToStoredDataForOrg(org->Id);
  quorlog::Logf("Reactor: done analyzing stored data");
}

void PreferenceReactor::reactToStoredDataForOrg(BytesView org) {
  quorlog::Logf("Reactor: Analyzing data for org %s", Hex(org).c_str());
  auto prefs = client_backend::preferences::OrgPreferences(*backend_, org);
  if (!prefs) {
    quorlog::Logf("Error OrgPreferences failed: %s", prefs.error().c_str());
    return;
  }
  if (!prefs->contains(std::string(kAutoAcceptJoinRequests))) return;
  quorlog::Logf("Reactor: preferences configured to auto accept OJR");
  // The subquery has no condition on the state, so an author with any member event in this
  // organisation is left out, a banned one included. It also keeps a repeated pass from accepting
  // someone whose member event is already stored.
  auto requests = backend_->EnumerateRowsAs<OrgJoinRequestRow>(
      "where Parent = ? and Author not in (select account from org_member_event where parent = "
      "?)",
      {client_backend::OwnedArg::Blob(org), client_backend::OwnedArg::Blob(org)});
  if (!requests) {
    quorlog::Logf("Error EnumerateRowsSimple failed: %s", requests.error().c_str());
    return;
  }
  quorlog::Logf("Reactor: reacting to %zu join requests for org %s", requests->size(),
                Hex(org).c_str());
  // The result is dropped so that one failing request does not keep the others from being tried.
  for (const auto& r : *requests) (void)reactToOJR(*r);
}

Result<void> PreferenceReactor::reactToOJR(const OrgJoinRequestRow& row) {
  quorlog::Logf("Reactor: Got an org join request from %s", Hex(row.Author).c_str());
  QUOR_TRY_ASSIGN(auto prefs, client_backend::preferences::OrgPreferences(*backend_, row.Parent));
  auto it = prefs.find(std::string(kAutoAcceptJoinRequests));
  // Checked here as well as in the full pass, because React calls this method directly for a
  // single new row.
  if (it == prefs.end()) return Ok();
  QUOR_TRY_ASSIGN(bool accept, shouldAcceptOJR(it->second, row.Author));
  if (!accept) return Ok();
  quorlog::Logf("Reactor: accepting ojr from %s", Hex(row.Author).c_str());
  if (Result<void> added = members_.OrgAddMember(row.Parent, row.Author, kMemberState); !added) {
    return Failf("OrgAddMember failed: %s", added.error().c_str());
  }
  quorlog::Logf("Reactor: done accepting ojr from %s", Hex(row.Author).c_str());
  return Ok();
}

// The value is either the bare word any or a JSON object of string lists. The word is tested
// before the account lookup, so it accepts even a requester whose account row cannot be found. An
// object without "DomainMatches" gives false, not an error.
Result<bool> PreferenceReactor::shouldAcceptOJR(const std::string& value, BytesView requester) {
  if (value == "any") {
    quorlog::Logf("debug: Reactor: configured to accept any org join request");
    return true;
  }
  auto account = backend_->FindAccountRowByHash(requester);
  if (!account) return Failf("Reactor: FindAccountByHash failed: %s", account.error().c_str());
  const std::string username = (*account)->GetUsername();
  quorlog::Logf("debug: Reactor: shouldAcceptOJR from '%s'", username.c_str());
  std::map<std::string, std::vector<std::string>> pref;
  try {
    // The conversion covers the whole object, so a value that is not a list of strings throws
    // under any key, not just under "DomainMatches". The catch turns that, like malformed JSON,
    // into an error.
    nlohmann::json::parse(value).get_to(pref);
  } catch (const std::exception& e) {
    return Failf("error: Reactor: Error parsing %s auto accept join request: %s", value.c_str(),
                 e.what());
  }
  auto it = pref.find("DomainMatches");
  if (it == pref.end()) return false;
  return domainMatch(it->second, username);
}

Result<void> PreferenceReactor::reactToOME(const OrgMemberEventRow& row) {
  quorlog::Logf("Reactor: Got an org member event from %s", Hex(row.Author).c_str());
  QUOR_TRY_ASSIGN(auto local, backend_->GetLocalAccountRow());
  // Account is the one whose membership the event states, which can differ from its Author, so the
  // test is on Account.
  if (row.Account == local->Id) {
    quorlog::Logf("Reactor: ignoring org member event: local account");
    return Ok();
  }
  // This comes before the preferences are read, so a ban cannot lead to a channel add. The error
  // goes no further than the log line in React.
  if (row.State == "b") return Fail("ignoring org emember event: banned");
  QUOR_TRY_ASSIGN(auto prefs, client_backend::preferences::OrgPreferences(*backend_, row.Parent));
  auto it = prefs.find(std::string(client_backend::preferences::kAutoAddToChannels));
  if (it == prefs.end()) return Ok();
  if (Result<void> added = autoAddToChannels(row, it->second); !added) {
    return Failf("autoAddToChannels failed: %s", added.error().c_str());
  }
  return Ok();
}

Result<void> PreferenceReactor::autoAddToChannels(const OrgMemberEventRow& row,
                                                  const std::string& pref) {
  // The value was verified when the store took it; here it is only parsed.
  QUOR_TRY_ASSIGN(Bytes serialized, util::IDFromUserStr(pref));
  QUOR_TRY_ASSIGN(events::Event event, events::DeserializeEvent(serialized, backend_.get()));
  const auto* part = event.As<events::EventPartAutoAddToChannel>();
  if (part == nullptr) {
    return Failf("auto-add-to-channels holds a %s event",
                 std::string(event.MainPart->eventType()).c_str());
  }
  const uint64_t pref_time = event.Header.ClientCreationTime;
  // Membership events older than the preference are left alone, so setting it does not add earlier
  // members. With a preference time of 1000, an event of 999 is skipped and one of exactly 1000
  // goes on.
  if (row.Creation_time < pref_time) {
    quorlog::Logf("Reactor: skip add %s to channels: created = %llu < pref %llu",
                  Hex(row.Account).c_str(), static_cast<unsigned long long>(row.Creation_time),
                  static_cast<unsigned long long>(pref_time));
    return Ok();
  }
  quorlog::Logf("Reactor: auto add %s to channels: pref timestamp = %llu; author = %s",
                Hex(row.Account).c_str(), static_cast<unsigned long long>(pref_time),
                Hex(event.Header.AuthorHash).c_str());
  QUOR_TRY_ASSIGN(auto local, backend_->GetLocalAccountRow());
  // Without the member's account row the whole call ends, not just one channel, and it ends
  // without an error.
  if (auto member = backend_->FindAccountRowByHash(row.Account); !member) {
    quorlog::Logf("Reactor: skip add %s to channels: FindAccountByHash() failed: %s",
                  Hex(row.Account).c_str(), member.error().c_str());
    return Ok();
  }
  // The channels are checked one by one, and a failed check skips that channel alone. A failed
  // ChannelAddMember is different: it returns at once, and the channels after it are not tried.
  for (const Bytes& channel_id : part->ChannelHashIDs) {
    const std::string ch = Hex(channel_id);
    quorlog::Logf("Reactor: auto add %s to %s", Hex(row.Account).c_str(), ch.c_str());
    auto channel = backend_->FindChannelRowByHash(channel_id);
    if (!channel) {
      quorlog::Logf("Reactor: skipping channel %s: FindChannelByHash() failed: %s", ch.c_str(),
                    channel.error().c_str());
      continue;
    }
    auto own = NewestChannelMemberEvent(*backend_, channel_id, local->Id);
    if (!own) {
      quorlog::Logf("Reactor: skipping channel %s: ChannelMemberEventRowAtTime() failed: %s",
                    ch.c_str(), own.error().c_str());
      continue;
    }
    // The newest event decides, so an earlier admin state does not count once a later event has
    // changed it.
    if ((*own)->State != "a") {
      quorlog::Logf("Reactor: skipping channel %s: we are not admin", ch.c_str());
      continue;
    }
    auto theirs = NewestChannelMemberEvent(*backend_, channel_id, row.Account);
    // The row is tested first because error() may be asked for only when there is none. Just the
    // no-rows error lets the code go on to the add.
    if (theirs || !quorerr::IsNotFound(theirs.error())) {
      // A member removed from the channel is never added back; an unreadable history is
      // taken as "added" too, so that nobody is added on a guess.
      quorlog::Logf("Reactor: skipping channel %s: account already added", ch.c_str());
      continue;
    }
    // The channel list comes from the preference's event, so a channel in it may belong to another
    // organisation than the one this member joined.
    if ((*channel)->Parent != row.Parent) {
      quorlog::Logf("Reactor: skipping channel %s: org %s not parent", ch.c_str(),
                    Hex((*channel)->Parent).c_str());
      continue;
    }
    if (Result<void> added =
            members_.ChannelAddMember(row.Parent, channel_id, row.Account, kMemberState);
        !added) {
      return Failf("ChannelAddMember(%s, %s, %s, %s) failed: %s", Hex(row.Parent).c_str(),
                   ch.c_str(), Hex(row.Account).c_str(), Binary(kMemberState).c_str(),
                   added.error().c_str());
    }
  }
  quorlog::Logf("Reactor: done auto add %s to channels", Hex(row.Account).c_str());
  return Ok();
}

// Runs the loop on the calling thread and returns when Run does. The queue and the backend come as
// shared pointers, but members is a plain reference and must stay alive until this function
// returns.
void StartReactor(std::stop_token halt, std::shared_ptr<client_backend::NotificationQueue> queue,
                  std::shared_ptr<client_backend::ClientBackend> backend, MemberAdder& members) {
  quorlog::Logf("Reactor: starting");
  PreferenceReactor reactor(std::move(backend), members);
  reactor.Run(std::move(halt), *queue);
}

}  // namespace quor::quorapp
