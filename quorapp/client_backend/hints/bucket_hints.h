#pragma once

// The server hints that a request carrying new events must send beside them.
//
// The server files every event under a server hint. For each new event it wants the hints
// of the stored events the new one refers to: its parent, its predecessor in a chain, its
// author key ring and that key ring's account, and the further events named inside its
// main part. These functions collect them from a Backend (the store) into a ServerHints
// map, per kind:
//
//   server, account, device            none
//   account key ring                   parent account (required); previous key ring (required)
//   org, org join request, profile     author
//   channel                            parent org (required); author
//   org member event                   parent org (opt.); previous member event (opt.); author;
//                                      key ring pair of AccountKeyRingHash (required)
//   channel member event               parent channel (opt.) and then its org (required);
//                                      previous member event (opt.); author; key ring pair of
//                                      AccountKeyRingHash (required); LastOrgMemberEvent
//                                      (required); LastChannelSessionKey when set (opt.)
//   channel session key                parent channel (opt.); previous session key (required);
//                                      author; LastOrgMemberEvent (required);
//                                      LastChannelMemberEvent (opt.)
//   session key share                  author; key ring pair of RecipientKeyringHash (required);
//                                      parent session key (opt.) and then the key ring pair of
//                                      its author (required)
//   read marker (HWM)                  author; parent channel (required); its message Message
//                                      when the store holds it in that channel (a missing one
//                                      is skipped, any other lookup error returned)
//   message, deletion, retention       parent session key (opt.); when found, in its channel
//   policy                             (required, not added): the previous message (required)
//                                      and a deletion's messages (required, in order); author
//   any other kind                     none (logged "GatherHints: Ignoring: <kind>")
//
// "Author" is the key ring pair of the header's AuthorHash, always required; the key ring
// pair of a key ring hash is that key ring and its account. A previous event is looked at
// only when PrevHash is not empty. Required lookups end the gathering with the lookup's
// error; optional ones are skipped when they fail (they cover rows that may travel in the
// same bucket). Nothing in the store changes; the map is the caller's, filled in place, and
// an existing entry's hint is replaced. Runs on the caller's task.

#include "quorlib/events/backend.h"
#include "quorlib/events/event.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/quorhints/hints.h"
#include "quorlib/util/bytes.h"

#include <span>

namespace quor::client_backend {

// Adds the key ring `keyring` and then its account. Either lookup's error is returned.
Result<void> addAccountAndKeyRingHints(events::Backend& store, BytesView keyring,
                                       quorhints::ServerHints& hints);

// Adds the hints of one event, by the kind of its main part (table above). Lookup errors
// are returned unchanged; entries added before a failure stay.
Result<void> GatherHints(events::Backend& store, const events::Event& event,
                         quorhints::ServerHints& hints);

// GatherHints for each event of an event bucket, in bucket order. The first failure stops the walk and is
// returned as "GatherHints failed for <kind name>: <cause>"; entries added before it stay.
Result<void> GatherBucketHints(events::Backend& store, std::span<const events::Event> bucket,
                               quorhints::ServerHints& hints);

}  // namespace quor::client_backend
