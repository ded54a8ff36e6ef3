#pragma once

// The set of events that creates a channel: the channel, its members (all admins), its
// first session key with a share for every member, and the channel-name message.

#include "quorlib/events/backend.h"
#include "quorlib/events/bucket.h"
#include "quorlib/events/views.h"
#include "quorlib/keypair/keypair.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <memory>
#include <span>
#include <string_view>

namespace quor::construct {

// One further member of a new channel.
struct NewChannelAccount {
  // The member's key ring (its hash names the member). Not null.
  std::shared_ptr<const events::AccountKeyRing> Keyring;
  // The member's key pair as published; only PublicKey (32 bytes) is used.
  keypair::KeyPairExport Keypair;
};

// The events that create a channel of `org` below `parent_channel_hash`, named `name` with
// `purpose`, by the own key ring `own_key_ring` with the own box key pair `own_keypair`, in
// this order: the channel, the own member event, the session key, the channel-name message
// (category 2, chain knowledge 2: the padded JSON {"name", "purpose"} encrypted with the
// session key), the own share, then for each of `members`, in order, its member event
// (following the previous member event of the list) and its share: 5 + 2n events, all
// member states "a", all written on the organisation's newest member event.
//
// Shares carry the session key encrypted under the shared box key of the own secret key
// and the recipient's public key. Errors: "LastMemberEvent failed: %s",
// "symmetric.NewFromRandom() failed: %s", "constructChannelSessionKeyEvent failed: %s",
// "sessionKey.CipherText failed: %s", "json.Marshal failed: %s", "PadPlaintext failed: %s",
// "sessionKey.Encrypt failed: %s", a signing failure; on error no events are returned.
// Nothing is stored or sent.
Result<events::EventBucket> NewChannelEvents(events::Backend& backend,
                                             const events::AccountKeyRing& own_key_ring,
                                             const keypair::KeyPair& own_keypair,
                                             const events::Org& org, BytesView parent_channel_hash,
                                             std::string_view name, std::string_view purpose,
                                             std::span<const NewChannelAccount> members);

}  // namespace quor::construct
