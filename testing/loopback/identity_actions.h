#pragma once

// The account's identity and settings actions of the loopback server: the account event
// that rewraps the level-2 secret (update-top-level-secrets), the user-name change, the
// account lock and preferences, and the device settings. Internal to the server.

#include "quorlib/events/bucket.h"
#include "testing/loopback/actions.h"

#include <optional>
#include <vector>

namespace quor::loopback {

// The refusal of a set-profile bucket that sets the item "username" (400 "username is
// changed with change-username"), or nullopt.
std::optional<Reply> RefuseUsernameProfile(const events::EventBucket& events);

// The "AccountPreferences" entry owed to the device `device`'s next poll reply (a JSON
// object of its account's whole preference map), taken; nullopt when none is owed.
std::optional<Bytes> TakeAccountPreferencesEntry(ServerState& s, BytesView device);

}  // namespace quor::loopback
