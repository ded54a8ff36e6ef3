#pragma once

// The mute test over an account's preferences. Three preference keys each hold a JSON array
// of id texts (standard base32 without "=" fill, the user text of an id):
//   "muted-orgs"      organisations whose messages are muted
//   "muted-channels"  channels whose messages are muted
//   "muted-accounts"  accounts whose messages are muted

#include "quorlib/util/bytes.h"

#include <map>
#include <string>

namespace quor::preferences {

inline constexpr const char* kMutedOrgs = "muted-orgs";
inline constexpr const char* kMutedChannels = "muted-channels";
inline constexpr const char* kMutedAccounts = "muted-accounts";

// Whether a message of `account_id` in `channel_id` of `org_id` is muted: the organisation
// is listed under "muted-orgs", else the channel under "muted-channels", else the account
// under "muted-accounts". An absent key or empty value lists nothing. A value that is not a
// JSON array of texts is logged as "Error unmarshalling muted prefs: %s" and lists nothing;
// the other keys are still tested. Ids are compared with the listed texts exactly (letter
// case and "=" fill included). Pure apart from the log line; safe from any thread.
bool IsMutedByPreferences(const std::map<std::string, std::string>& preferences, BytesView org_id,
                          BytesView channel_id, BytesView account_id);

}  // namespace quor::preferences
