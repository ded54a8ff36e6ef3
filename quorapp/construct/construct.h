#pragma once

// Building the events a device creates: one function per kind. Each fills the main part and
// the header from its arguments and finalizes the event through the given Backend (client
// time now, author = the store's own key ring, signature, hash), so the result can go
// straight into an event bucket. The caller owns the events and must not finalize them
// again (that ends the process).
//
// An author hash passed in is replaced by the same value from the Backend when it signs.
// The only failure of the functions that build a single event from given fields is the
// Backend's signing failure ("Finalize failed: %s"); such an event must not be sent.
// Functions may run on any task; they share nothing.

#include "quorlib/events/backend.h"
#include "quorlib/events/bucket.h"
#include "quorlib/events/categories.h"
#include "quorlib/events/event.h"
#include "quorlib/keypair/keypair.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/symmetric/symmetric.h"
#include "quorlib/util/bytes.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quor::construct {

// An EventPartAccount below the server event `parent_hash`, with `username`, `client_token`
// and the auxiliary `encrypted_level2_secret` and `auth_public_key`. It is finalized without
// a Backend (`backend` is not used): timed and hashed, without author or signature.
events::Event AccountEvent(events::Backend& backend, BytesView parent_hash,
                           std::string_view username, BytesView client_token,
                           BytesView encrypted_level2_secret, BytesView auth_public_key);

// An EventPartDevice of the account event `parent_hash`.
Result<events::Event> DeviceEvent(events::Backend& backend, BytesView parent_hash,
                                  std::string_view device_name, std::string_view platform,
                                  std::string_view os_release, BytesView auth_public_key);

// An EventPartProfile item of the own account; no parent, no predecessor.
Result<events::Event> ProfileEvent(events::Backend& backend, std::string_view item,
                                   BytesView content);

// An EventPartPeerKeyRingVerification of the key ring `verified_key_ring_hash` by
// `method`; no parent, no predecessor.
Result<events::Event> PeerKeyRingVerificationEvent(events::Backend& backend,
                                                   BytesView verified_key_ring_hash,
                                                   std::string_view method);

// An EventPartOrg named `org_name` (no parent organisation, no escrow key); no parent, no
// predecessor.
Result<events::Event> OrgEvent(events::Backend& backend, std::string_view org_name);

// An EventPartOrgMemberEvent giving the key ring `member_key_ring_hash` the one-letter
// `state` in the organisation `parent_hash`, following `prev_hash`.
Result<events::Event> OrgMemberEventEvent(events::Backend& backend, BytesView parent_hash,
                                          BytesView prev_hash, BytesView member_key_ring_hash,
                                          char state);

// An EventPartChannel of the organisation `parent_hash` below `parent_channel_hash`.
Result<events::Event> ChannelEvent(events::Backend& backend, BytesView author_hash,
                                   BytesView parent_hash, BytesView parent_channel_hash);

// An EventPartChannelMemberEvent giving the key ring `member_key_ring_hash` the one-letter
// `state` in the channel `parent_hash`, following `prev_hash`, written on the organisation's
// last member event and the channel's last session key (empty when it has none).
Result<events::Event> ChannelMemberEvent(events::Backend& backend, BytesView author_hash,
                                         BytesView member_key_ring_hash,
                                         BytesView last_org_member_event, BytesView parent_hash,
                                         char state, BytesView prev_hash,
                                         BytesView last_channel_session_key);

// An EventPartChannelSessionKey announcing `session_key` in the channel `parent_hash`,
// following `prev_hash`: KeyHash = session_key.Hash(), and a fresh integration key pair
// whose secret key is exported under the session key. Errors: "keypair.New() failed: %s",
// "integrationKey.Export failed: %s", the signing failure.
Result<events::Event> ChannelSessionKeyEvent(events::Backend& backend, BytesView prev_hash,
                                             BytesView parent_hash, BytesView author_hash,
                                             BytesView last_org_member_event,
                                             BytesView last_channel_member_event,
                                             std::string_view last_msg_categories,
                                             BytesView last_msg_per_category,
                                             const symmetric::SymmetricKey& session_key);

// An EventPartChannelSessionKeyShare of the session key event `parent_hash` for the key ring
// `recipient_key_ring_hash`; `content` is the session key encrypted for the recipient.
// Logs "debug: constructChannelSessionKeyShareEvent: hash = 0x%x; Signature = 0x%x".
Result<events::Event> ChannelSessionKeyShareEvent(events::Backend& backend, BytesView author_hash,
                                                  BytesView recipient_key_ring_hash,
                                                  BytesView content, BytesView parent_hash);

// An EventPartMessage below the session key event `parent_hash`, following `prev_hash` (the
// last message of `category`), with a fresh deletion token. A failing random source ends the
// process.
Result<events::Event> MessageEvent(events::Backend& backend, BytesView author_hash,
                                   events::MessageCategory category,
                                   events::ChainKnowledge chain_knowledge,
                                   BytesView encrypted_content,
                                   std::vector<Bytes> attachment_hashes, BytesView parent_hash,
                                   BytesView prev_hash);

// An EventPartMessageDeletion of `message_hashes` of `category`, below `parent_hash`, which
// the caller sets to the channel's latest session key event.
Result<events::Event> DeleteMessagesEvent(events::Backend& backend, BytesView parent_hash,
                                          events::MessageCategory category,
                                          std::vector<Bytes> message_hashes);

}  // namespace quor::construct
