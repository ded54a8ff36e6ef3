// The rows of organisations, channels, their members, session keys and shares, read
// markers, profiles and peer verifications.

#include "quorapp/client_backend/ingest/mapping.h"
#include "quorlib/events/channel.h"
#include "quorlib/events/channel_hwm.h"
#include "quorlib/events/channel_member_event.h"
#include "quorlib/events/org.h"
#include "quorlib/events/org_join_request.h"
#include "quorlib/events/org_member_event.h"
#include "quorlib/events/peer_key_ring_verification.h"
#include "quorlib/events/profile.h"
#include "quorlib/events/session_key.h"
#include "quorlib/events/session_key_share.h"

namespace quor::client_backend {

// The creator is both Author and Owner of an organisation.
MapResult eventToOrgRow(MapContext& c, const events::Event& e, const events::EventPartOrg& p) {
  // The account is resolved before a row is made: an unknown key ring returns the lookup's error.
  // Neither c.tx nor c.mode is read, which is why OrgRowOfEvent can pass a null transaction and
  // the identifying mode and still get the whole row.
  QUOR_TRY_ASSIGN(Bytes author, accountOfKeyRing(c.store, e.Header.AuthorHash));
  auto row = newRow<OrgRow>(c.store);
  row->Id = e.Footer.Hash;
  row->Author_keyring = e.Header.AuthorHash;
  row->Parent_org = p.ParentOrgHash;
  row->Escrow_public_key = p.EscrowPublicKey;
  // Two times are kept: this one was set by the author's client, while Creation_time below comes
  // from the server.
  row->Client_creation_time = e.Header.ClientCreationTime;
  row->Name = p.OrgName;
  row->Sig = e.Footer.Signature;
  row->Server_hint = e.Header.Auxiliary.ServerHint;
  row->Creation_time = e.Header.Auxiliary.ServerCreationTime;
  // Owner takes a copy and must be set before the next line moves the string away; in the other
  // order Owner could end up empty.
  row->Owner = author;
  row->Author = std::move(author);
  return Stored(row);
}

// Two accounts matter here, the author of the event and the member it is about. Both key rings
// must resolve, or the error is returned and no row is made.
MapResult eventToOrgMemberEventRow(MapContext& c, const events::Event& e,
                                   const events::EventPartOrgMemberEvent& p) {
  QUOR_TRY_ASSIGN(Bytes author, accountOfKeyRing(c.store, e.Header.AuthorHash));
  QUOR_TRY_ASSIGN(Bytes member, accountOfKeyRing(c.store, p.AccountKeyRingHash));
  auto row = newRow<OrgMemberEventRow>(c.store);
  row->Id = e.Footer.Hash;
  row->Parent = e.Header.ParentHash;
  row->Prev = e.Header.PrevHash;
  row->Author_keyring = e.Header.AuthorHash;
  // The ring named by the event is kept beside the account it resolved to, which is set in Account
  // below.
  row->Account_keyring = p.AccountKeyRingHash;
  row->Client_creation_time = e.Header.ClientCreationTime;
  row->State = p.State;
  row->Sig = e.Footer.Signature;
  row->Server_hint = e.Header.Auxiliary.ServerHint;
  row->Creation_time = e.Header.Auxiliary.ServerCreationTime;
  row->Author = std::move(author);
  row->Account = std::move(member);
  return Stored(row);
}

// The part is left unnamed because nothing is read from it: the whole row comes from the event's
// header and footer and the author lookup.
MapResult eventToOrgJoinRequestRow(MapContext& c, const events::Event& e,
                                   const events::EventPartOrgJoinRequest&) {
  QUOR_TRY_ASSIGN(Bytes author, accountOfKeyRing(c.store, e.Header.AuthorHash));
  auto row = newRow<OrgJoinRequestRow>(c.store);
  row->Id = e.Footer.Hash;
  row->Parent = e.Header.ParentHash;
  row->Author_keyring = e.Header.AuthorHash;
  row->Client_creation_time = e.Header.ClientCreationTime;
  row->Sig = e.Footer.Signature;
  row->Server_hint = e.Header.Auxiliary.ServerHint;
  row->Creation_time = e.Header.Auxiliary.ServerCreationTime;
  row->Author = std::move(author);
  return Stored(row);
}

MapResult eventToChannelRow(MapContext& c, const events::Event& e,
                            const events::EventPartChannel& p) {
  QUOR_TRY_ASSIGN(Bytes author, accountOfKeyRing(c.store, e.Header.AuthorHash));
  auto row = newRow<ChannelRow>(c.store);
  row->Id = e.Footer.Hash;
  row->Parent = e.Header.ParentHash;
  row->Author_keyring = e.Header.AuthorHash;
  // Distinct from Parent: that is the hash in the event's header, this one is named in the
  // channel's own part.
  row->Parent_channel = p.ParentChannelHash;
  row->Client_creation_time = e.Header.ClientCreationTime;
  row->Sig = e.Footer.Signature;
  row->Server_hint = e.Header.Auxiliary.ServerHint;
  row->Creation_time = e.Header.Auxiliary.ServerCreationTime;
  row->Author = std::move(author);
  return Stored(row);
}

MapResult eventToChannelMemberEventRow(MapContext& c, const events::Event& e,
                                       const events::EventPartChannelMemberEvent& p) {
  // The author and the member are resolved separately, since one account may change the membership
  // of another; a failure of either lookup ends the mapping.
  QUOR_TRY_ASSIGN(Bytes author, accountOfKeyRing(c.store, e.Header.AuthorHash));
  QUOR_TRY_ASSIGN(Bytes member, accountOfKeyRing(c.store, p.AccountKeyRingHash));
  auto row = newRow<ChannelMemberEventRow>(c.store);
  row->Id = e.Footer.Hash;
  row->Parent = e.Header.ParentHash;
  row->Prev = e.Header.PrevHash;
  row->Author_keyring = e.Header.AuthorHash;
  row->Account_keyring = p.AccountKeyRingHash;
  // The Last_ fields are copied as the event states them; whether they match what the store holds
  // is not checked here.
  row->Last_org_member_event = p.LastOrgMemberEvent;
  row->Last_channel_session_key = p.LastChannelSessionKey;
  row->Last_msg_categories = p.LastMsgCategories;
  row->Last_msg_per_category = p.LastMsgPerCategory;
  row->Client_creation_time = e.Header.ClientCreationTime;
  // The state is optional in this event. A missing state is stored as empty bytes, so the row does
  // not tell a missing state from an empty one.
  row->State = p.State.value_or(Bytes());
  row->Sig = e.Footer.Signature;
  row->Server_hint = e.Header.Auxiliary.ServerHint;
  row->Creation_time = e.Header.Auxiliary.ServerCreationTime;
  row->Author = std::move(author);
  row->Account = std::move(member);
  return Stored(row);
}

MapResult eventToChannelSessionKeyRow(MapContext& c, const events::Event& e,
                                      const events::EventPartChannelSessionKey& p) {
  QUOR_TRY_ASSIGN(Bytes author, accountOfKeyRing(c.store, e.Header.AuthorHash));
  auto row = newRow<ChannelSessionKeyRow>(c.store);
  row->Id = e.Footer.Hash;
  // For a session key the parent is its channel. getChannelFromSessionKey reads this column back
  // when the batch's map has no entry for the key, so messages depend on it to find their channel.
  // The map entry itself is not made in this function.
  row->Parent = e.Header.ParentHash;
  row->Prev = e.Header.PrevHash;
  row->Author_keyring = e.Header.AuthorHash;
  row->Last_org_member_event = p.LastOrgMemberEvent;
  row->Last_channel_member_event = p.LastChannelMemberEvent;
  row->Last_msg_categories = p.LastMsgCategories;
  row->Last_msg_per_category = p.LastMsgPerCategory;
  row->Client_creation_time = e.Header.ClientCreationTime;
  row->Key_hash = p.KeyHash;
  row->Integration_public_key = p.IntegrationPublicKey;
  // Copied as it came in the event; nothing is opened or checked at this point.
  row->Integration_secret = p.IntegrationSecret;
  row->Sig = e.Footer.Signature;
  row->Server_hint = e.Header.Auxiliary.ServerHint;
  row->Creation_time = e.Header.Auxiliary.ServerCreationTime;
  row->Author = std::move(author);
  return Stored(row);
}

// Shares addressed to other accounts are not kept: no row, no error.
MapResult eventToChannelSessionKeyShareRow(MapContext& c, const events::Event& e,
                                           const events::EventPartChannelSessionKeyShare& p) {
  // The recipient is resolved first, so an unknown recipient ring is an error even if the share
  // would have been dropped as someone else's.
  QUOR_TRY_ASSIGN(Bytes recipient, accountOfKeyRing(c.store, p.RecipientKeyringHash));
  QUOR_TRY_ASSIGN(auto local, c.store.GetLocalAccountRow());
  // Accounts are compared, not key rings, so a share to any ring that resolves to the local
  // account is kept. For a share from bob to carol the ids differ and the mapping ends here,
  // before the author is looked up; an unknown author of such a share is therefore no error.
  if (recipient != local->Id) return NoRow();
  QUOR_TRY_ASSIGN(Bytes author, accountOfKeyRing(c.store, e.Header.AuthorHash));
  auto row = newRow<ChannelSessionKeyShareRow>(c.store);
  row->Id = e.Footer.Hash;
  row->Parent = e.Header.ParentHash;
  row->Author_keyring = e.Header.AuthorHash;
  row->Recipient_keyring = p.RecipientKeyringHash;
  row->Client_creation_time = e.Header.ClientCreationTime;
  // The share's content goes into the row unopened.
  row->Content = p.Content;
  row->Sig = e.Footer.Signature;
  row->Server_hint = e.Header.Auxiliary.ServerHint;
  row->Creation_time = e.Header.Auxiliary.ServerCreationTime;
  row->Author = std::move(author);
  // Moved only now, because the comparison with the local account above still needed the value.
  row->Recipient = std::move(recipient);
  return Stored(row);
}

// A read marker keeps the author's device time, and is kept only when it is newer than the
// channel's current one (none yet, or an earlier time).
MapResult eventToChannelHWMRow(MapContext& c, const events::Event& e,
                               const events::EventPartChannelHWM& p) {
  auto row = newRow<ChannelHWMRow>(c.store);
  row->Id = e.Footer.Hash;
  row->Parent = e.Header.ParentHash;
  row->Device = p.Device;
  row->Message = p.Message;
  // Other rows in these mappings put the server's time in Creation_time. Here it is the client's
  // time, so the comparison below sets client times against client times.
  row->Creation_time = e.Header.ClientCreationTime;
  // The marker's parent is its channel. A channel that is not stored ends the mapping with the
  // lookup's error, as the current marker cannot be asked for without its row.
  QUOR_TRY_ASSIGN(auto channel, c.store.FindChannelRowByHash(e.Header.ParentHash));
  auto current = c.store.HWM(*channel);
  // An equal time also makes no row: with 2000 stored, a marker of 2000 is dropped and one of 2001
  // is kept. When the lookup gives no marker, the new one is kept.
  if (current && (*current)->Creation_time >= row->Creation_time) return NoRow();
  return Stored(row);
}

// A profile item keeps the author's device time, and is kept only when it is newer than the
// stored item of that name.
MapResult eventToProfileRow(MapContext& c, const events::Event& e,
                            const events::EventPartProfile& p) {
  // The whole account row is fetched, not only its id, because the lookup of the current item
  // below takes the account.
  QUOR_TRY_ASSIGN(auto author, c.store.FindAccountRowByAccountKeyRingHash(e.Header.AuthorHash));
  auto row = newRow<ProfileRow>(c.store);
  row->Id = e.Footer.Hash;
  row->Author_keyring = e.Header.AuthorHash;
  row->Creation_time = e.Header.ClientCreationTime;
  row->Item = p.Item;
  row->Content = p.Content;
  row->Author = author->Id;
  // The comparison is per author and item name, so a newer "status" does not hold back an older
  // item of another name.
  auto current = c.store.Profile(*author, p.Item);
  // With an item stored at 5000, another at 5000 makes no row and one at 6000 does.
  if (current && (*current)->Creation_time >= row->Creation_time) return NoRow();
  return Stored(row);
}

MapResult eventToPeerKeyRingVerificationRow(MapContext& c, const events::Event& e,
                                            const events::EventPartPeerKeyRingVerification& p) {
  QUOR_TRY_ASSIGN(Bytes author, accountOfKeyRing(c.store, e.Header.AuthorHash));
  // The verified ring must belong to a known account as well; otherwise the error is returned and
  // no verification is recorded.
  QUOR_TRY_ASSIGN(Bytes verified, accountOfKeyRing(c.store, p.VerifiedKeyRingHash));
  auto row = newRow<PeerKeyRingVerificationRow>(c.store);
  row->Id = e.Footer.Hash;
  row->Author_keyring = e.Header.AuthorHash;
  // The row names the exact ring that was verified besides its account, so the verification stays
  // tied to that ring.
  row->Verified_keyring = p.VerifiedKeyRingHash;
  row->Client_creation_time = e.Header.ClientCreationTime;
  row->Method = p.Method;
  row->Sig = e.Footer.Signature;
  row->Server_hint = e.Header.Auxiliary.ServerHint;
  row->Creation_time = e.Header.Auxiliary.ServerCreationTime;
  row->Verified_account = std::move(verified);
  row->Author_account = std::move(author);
  return Stored(row);
}

}  // namespace quor::client_backend
