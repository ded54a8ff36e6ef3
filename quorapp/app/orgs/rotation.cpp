/*
 * Assembles the events that replace a channel's session key. buildChannelKeyRotation collects the
 * hashes that the key event refers to, draws a random key, and then encrypts that key for one
 * channel member after another. The shares name the key event by its footer hash, so the key event
 * has to be constructed before them. The finished events are moved into the caller's bucket as the
 * last step.
 */
#include "quorapp/app/orgs/rotation.h"

#include "quorapp/app/orgs/membership.h"
#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/construct/construct.h"
#include "quorlib/events/categories.h"
#include "quorlib/quorerr/no_rows.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/hex.h"

namespace quor::quorapp {

namespace cb = client_backend;

Result<LastMessages> enumerateLastMessagePerCategory(cb::ClientBackend& store,
                                                     const cb::ChannelRow& channel) {
  LastMessages out;
  for (events::MessageCategory category :
       {events::MessageCategoryRegular, events::MessageCategoryChannelName}) {
    auto last = store.LastMessageRow(channel, category);
    if (!last) {
      if (quorerr::IsNotFound(last.error())) continue;  // no message of this category
      return Fail(last.error().Wrap("enumerateLastMessagePerCategory"));
    }
    // The separator goes in ahead of a further entry only. With both categories stored, the first
    // pass leaves "1" and the second adds ", " and "2"; with category 2 alone the text is "2".
    if (!out.categories.empty()) out.categories += ", ";
    out.categories += std::to_string(category);
    // Both fields grow in the same pass, so the first hash belongs to the first category listed
    // and the second to the second. A skipped category has to be missing from both.
    out.hashes.insert(out.hashes.end(), (*last)->Id.begin(), (*last)->Id.end());
  }
  return out;
}

Result<Rotation> buildChannelKeyRotation(cb::ClientBackend& store, std::string_view name,
                                         BytesView org, BytesView channel_id,
                                         events::EventBucket& bucket) {
  const std::string name_text(name);
  auto last_org_member = getLastOrgMemberEvent(store, org);
  if (!last_org_member) {
    return Fail(last_org_member.error().Wrapf("getLastOrgMemberEvent(0x%s)",
                                              util::HexLower(org).c_str()));
  }
  auto channel = store.FindChannelRowByHash(channel_id);
  if (!channel) {
    return Fail(channel.error().Wrapf("FindChannelByHash(0x%s)",
                                      util::HexLower(channel_id).c_str()));
  }
  auto last_member = store.LastMemberEventRow(**channel);
  if (!last_member) return Fail(last_member.error().Wrap("channelRow.LastMemberEvent()"));
  auto latest_key = store.LatestSessionKeyRow(**channel);
  if (!latest_key) return Fail(latest_key.error().Wrap("LatestSessionKey()"));
  auto own_ring = store.MyKeyRingRow();
  if (!own_ring) return Fail(own_ring.error().Wrap("MyKeyRingRow"));
  auto own_pair = cb::KeyPair(store, **own_ring);
  if (!own_pair) return Fail(own_pair.error().Wrap("keyRingRow.KeyPair()"));
  QUOR_TRY_ASSIGN(LastMessages last_messages, enumerateLastMessagePerCategory(store, **channel));
  auto key = symmetric::NewFromRandom();
  if (!key) return Fail(key.error().Wrap("symmetric.NewFromRandom()"));
  auto key_event = construct::ChannelSessionKeyEvent(
      store, (*latest_key)->Id, channel_id, (*own_ring)->Id, *last_org_member,
      (*last_member)->Id, last_messages.categories, last_messages.hashes, *key);
  if (!key_event) return Fail(key_event.error().Wrap("constructChannelSessionKeyEvent"));
  // Copied before the event is moved into the bucket below, because each share needs this hash
  // after the move.
  const Bytes key_hash = key_event->Footer.Hash;

  // The shares are built aside, so that a failure leaves the caller's bucket as it was.
  events::EventBucket built;
  built.push_back(std::move(*key_event));
  auto members = getChannelMembers(store, org, channel_id);
  if (!members) {
    return Fail(members.error().Wrapf("getChannelMembers(%s)",
                                      util::HexLower(channel_id).c_str()));
  }
  // One failing member ends the whole rotation; otherwise the channel would get a key for which
  // that member has no share. Three members give four events: the key event and three shares.
  for (const auto& member : *members) {
    auto account = store.MemberRow(*member);
    if (!account) return Fail(account.error().Wrap("channelMember.MemberRow()"));
    auto ring = store.LatestKeyRingRow(**account);
    if (!ring) return Fail(ring.error().Wrap("memberAccountRow.LatestKeyRingRow()"));
    // The sending side is the same own key pair for each share; the recipient's newest public key
    // is what changes from member to member.
    auto content = key->CipherText(own_pair->EncrypterForPublicKey((*ring)->Public_key));
    if (!content) return Fail(content.error().Wrap("sessionKey.CipherText"));
    QUOR_TRY_ASSIGN(events::Event share,
                    construct::ChannelSessionKeyShareEvent(store, (*own_ring)->Id, (*ring)->Id,
                                                           *content, key_hash));
    built.push_back(std::move(share));
    quorlog::Logf("%s: added session key share for account %s", name_text.c_str(),
                  util::HexLower(member->Account).c_str());
  }
  // No step from here on returns an error, so the caller gets all the events or none. Events
  // already in the bucket stay in front and are counted in the logged total.
  for (events::Event& ev : built) bucket.push_back(std::move(ev));
  quorlog::Logf("%s: sending %d total events", name_text.c_str(),
                static_cast<int>(bucket.size()));
  // The key is moved out at the very end, since the loop above still encrypts from it.
  return Rotation{std::move(*key), (*channel)->Server_hint};
}

}  // namespace quor::quorapp
