#pragma once

// Membership of organisations and channels as the local store holds it: the current
// members (the state of each account's newest member event, "b" meaning removed), the end
// of an organisation's member chain, one account's channel state, and the member and
// key-share events that membership changes send. No state and no lock of their own; every
// store lookup runs its own read. Nothing here writes to the store.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/rows/rows.h"
#include "quorlib/events/backend.h"
#include "quorlib/events/event.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <memory>
#include <vector>

namespace quor::quorapp {

// The newest member event of each current member of `org`, by server time (equal times:
// the later-stored row), in no particular order. Errors: "EnumerateRowsSimple failed: %s",
// "Got the wrong type of row: %T".
Result<std::vector<std::shared_ptr<client_backend::OrgMemberEventRow>>> getOrgMembers(
    client_backend::ClientBackend& store, BytesView org);

// The last-stored member event of each current member of `channel` who is still a member
// of `org`, groups ordered by that row's server time, newest first. Accounts no longer in
// the organisation are dropped with the line "skipping account %x because not org-member".
// Errors: "EnumerateRowsGrouped failed: %s", "getOrgMembers(%x) failed: %s", "Got the
// wrong type of row: %T".
Result<std::vector<std::shared_ptr<client_backend::ChannelMemberEventRow>>> getChannelMembers(
    client_backend::ClientBackend& store, BytesView org, BytesView channel);

// The hash of the newest stored member event of `org` (of any account). Errors:
// "FindOrgByHash(%x) failed: %s", "LastMemberEvent(%x) failed: %s" (the no-rows error when
// the organisation has no member event).
Result<Bytes> getLastOrgMemberEvent(events::Backend& backend, BytesView org);

// The state letter of `account`'s member event in `channel` with the greatest server time.
// Errors: "FindAccountByHash(%x) failed: %s", "channelRow.ChannelMemberEventRowAtTime()
// failed: %s" (also "member event %x has no state" for an event without a letter).
Result<char> getCurrentMemberState(client_backend::ClientBackend& store,
                                   const client_backend::ChannelRow& channel, BytesView account);

// A finalized channel member event giving `subject` (an account id) `state` in `channel`
// after `prev`, written on the organisation's last member event and the channel's newest
// session key; the local account must hold its share of that key. Errors in the order of
// the steps: "FindOrgByHash(0x%x) failed: %s", "LatestSessionKeyRow() failed: %s",
// "SessionKeyShare failed: %s", "FindAccountRowByHash(0x%x) failed: %s",
// "FindAccountKeyRingRowByAccountHash(0x%x) failed: %s", "FindAccountKeyRingRowByHash
// failed: %s", "GetLastOrgMemberEvent(0x%x) failed: %s", or the construction's error.
Result<events::Event> createOneChannelMemberEvent(client_backend::ClientBackend& store,
                                                  BytesView org,
                                                  const client_backend::ChannelRow& channel,
                                                  BytesView subject, char state, BytesView prev);

// One finalized share event per session key `channel` has had, in key-row order: the key
// (opened from the local account's share) boxed from `author`'s key pair to `recipient`'s
// public key. Errors: "authorKeyRingRow.KeyPair() failed: %s", "enumerateRowsSimple failed
// %s", "expected ChannelSessionKeyRow, got %T", "SessionKeyShare failed: %s",
// "sessionKeyShareRow.SessionKey() failed: %s", "sessionKey.CipherText failed: %s", or the
// construction's error.
Result<std::vector<events::Event>> createSharesForNewMember(
    client_backend::ClientBackend& store, BytesView channel,
    const client_backend::AccountKeyRingRow& author,
    const client_backend::AccountKeyRingRow& recipient);

}  // namespace quor::quorapp
