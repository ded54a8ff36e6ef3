#pragma once

// The account's and the organisations' preferences in the local store.
//
// Preferences are named text values that the messaging server keeps for an account (muted
// organisations, channels and accounts, and other settings of the front end) and for each
// organisation (among them "auto-add-to-channels"). The server sends the whole current set
// with its poll replies; the application replaces the local copy with it inside the write
// in which it handles the reply, and reads the local copy back to answer the front end and
// to drive its automatic reactions. (The interpretation of the mute keys is the package
// quorlib/preferences.)
//
// Tables of the account database: account_preferences (item, content) and org_preferences
// (org, item, content), a repeated key replacing the older row.
//
// The functions keep no state; they run on the caller's task, in the write the caller
// holds or in a read they open through the QueryCloserStarter (the store). A setter that
// fails leaves in the caller's write what it did so far (the old rows deleted and the rows
// inserted before the failure); the caller stops handling the reply.

#include "quorapp/dbutil/sqlite.h"
#include "quorlib/events/backend.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <map>
#include <string>
#include <string_view>

namespace quor::client_backend::preferences {

// Item name -> content.
using PreferenceMap = std::map<std::string, std::string>;

// The organisation item that names the channels new members join. Its value arrives as
// standard base64 of the standard base32 text (with "=" padding) of one serialized
// EventPartAutoAddToChannel event whose parent is the organisation; it is stored, and read
// back, as that base32 text.
inline constexpr std::string_view kAutoAddToChannels = "auto-add-to-channels";

// Replaces all account preferences with `m` in the caller's write `x` (an empty map clears
// them). Errors: "Error clearing preferences for account: %s", "Error inserting new
// preference value: %s -> %s :: %s" (item, content, cause).
Result<void> SetAccountPreferences(dbutil::QueryExecuter& x, const PreferenceMap& m);

// Every account preference, read in a read transaction of `s`. Errors of opening, the
// query and a row scan are returned as they are.
Result<PreferenceMap> AccountPreferences(dbutil::QueryCloserStarter& s);

// Replaces the preferences of organisation `org` with `m` in the caller's write `x`; other
// organisations keep theirs. "auto-add-to-channels" is decoded from base64 (a value that is
// not base64 fails the whole call with the decoder's error) and checked with
// validateAutoAddToChannels against `store`: an event that does not pass is logged
// ("warning: SetOrgPreferences: Invalid auto-add-to-channels preference: <cause>") and left
// out, the other items go on; one that passes is stored as its base32 text. Errors: "Error
// clearing preferences for org %x: %s", "Error inserting new preference value: %s -> %s ::
// %s".
Result<void> SetOrgPreferences(events::Backend& store, dbutil::QueryExecuter& x, BytesView org,
                               const PreferenceMap& m);

// The preferences of organisation `org` (empty for one without any), as AccountPreferences.
Result<PreferenceMap> OrgPreferences(dbutil::QueryCloserStarter& s, BytesView org);

// None when `value` (the base64-decoded "auto-add-to-channels" value) is the standard base32
// text, with "=" padding, of one serialized event whose ParentHash is `org` and which
// verifies in full against `store` (hash, its author's signature, the rules of its kind).
// Errors: the base32 decoder's ("illegal base32 data at input byte %d"), the event parser's,
// "Wrong ParentHash (%x != %x)" (the event's parent, then org), the verification's.
Result<void> validateAutoAddToChannels(events::Backend& store, BytesView value, BytesView org);

}  // namespace quor::client_backend::preferences
