#pragma once

// The organisation rules of the loopback server: the shape of the buckets that create
// organisations and channels, join requests, and the organisation preferences with their
// delivery in poll replies. Internal to the server.

#include "quorlib/events/bucket.h"
#include "testing/loopback/actions.h"

#include <optional>
#include <string_view>

namespace quor::loopback {

// What is wrong with the events of an event-carrying action, as a violation, or nullopt:
// new-org (no identifier header; the organisation, the creator's "o" event without a
// previous hash, the further members chained after it), new-channel (Org-Identifier names
// the channel's organisation), new-org-join-request (no identifier header; one join
// request), and the identifier headers of the membership actions, rotate-keys and
// send-message. Other actions pass.
std::optional<Reply> CheckOrgShape(Call& c, std::string_view action,
                                   const events::EventBucket& events);

// set-org-preferences.
std::vector<Action> OrgActions();

// The "OrgPreferences" entry owed to `account`'s next poll reply (a JSON object of the
// hexadecimal organisation id to the organisation's whole map), taken; nullopt when none
// is owed.
std::optional<Bytes> TakeOrgPreferencesEntry(ServerState& s, BytesView account);

}  // namespace quor::loopback
