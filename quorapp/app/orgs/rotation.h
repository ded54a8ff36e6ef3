#pragma once

// Channel session-key rotation: a new random key announced by a session key event chained
// to the channel's newest key, and one share of it per current member. Built the same way
// for a rotation on request and for the rotation at the head of a message send.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/rows/rows.h"
#include "quorlib/events/bucket.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/symmetric/symmetric.h"
#include "quorlib/util/bytes.h"

#include <string>
#include <string_view>

namespace quor::quorapp {

// The categories 1 and 2 for which `channel` has a stored message, as "1", "2" or "1, 2",
// and the hashes of those newest messages joined without separator. Only a category
// without a stored message is left out; any other lookup failure fails with
// "enumerateLastMessagePerCategory failed: %s".
struct LastMessages {
  std::string categories;
  Bytes hashes;
};
Result<LastMessages> enumerateLastMessagePerCategory(client_backend::ClientBackend& store,
                                                     const client_backend::ChannelRow& channel);

// What a rotation gives besides its events.
struct Rotation {
  symmetric::SymmetricKey key;
  Bytes channelServerHint;
};

// Appends the session key event and one share per current member (in getChannelMembers
// order) to `bucket`, and returns the new key. `name` is the operation's name in the log
// lines ("%s: added session key share for account %x", "%s: sending %d total events").
// Errors, in the order of the steps: "getLastOrgMemberEvent(0x%x) failed: %s",
// "FindChannelByHash(0x%x) failed: %s", "channelRow.LastMemberEvent() failed: %s",
// "LatestSessionKey() failed: %s", "MyKeyRingRow failed: %s", "keyRingRow.KeyPair()
// failed: %s", the enumerateLastMessagePerCategory error, "symmetric.NewFromRandom()
// failed: %s", "constructChannelSessionKeyEvent failed: %s", "getChannelMembers(%x)
// failed: %s", "channelMember.MemberRow() failed: %s", "memberAccountRow.LatestKeyRingRow()
// failed: %s", "sessionKey.CipherText failed: %s", or the share's construction error.
// Nothing is written to the store.
Result<Rotation> buildChannelKeyRotation(client_backend::ClientBackend& store,
                                         std::string_view name, BytesView org,
                                         BytesView channel, events::EventBucket& bucket);

}  // namespace quor::quorapp
