/*
 * Works out who belongs to an organisation or a channel from the stored member events, and builds
 * the events that change a channel's membership. Membership is not kept as a list: an account's
 * newest event decides, and the state "b" means it is out. Channel membership also depends on the
 * organisation, so getChannelMembers filters its rows through getOrgMembers. The two event
 * builders take their key rings and session keys from the store and return the events to the
 * caller, who puts them in order and sends them.
 */
#include "quorapp/app/orgs/membership.h"

#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/client_backend/type_name.h"
#include "quorapp/construct/construct.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/symmetric/symmetric.h"
#include "quorlib/util/hex.h"

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <unordered_set>

namespace quor::quorapp {

namespace cb = client_backend;

namespace {

std::string HexOf(BytesView id) { return util::HexLower(id); }

}  // namespace

// Walks the events from newest to oldest and lets the first one seen for an account decide. The
// result is in that same order, with one row for each account that is not banned.
Result<std::vector<std::shared_ptr<cb::OrgMemberEventRow>>> getOrgMembers(cb::ClientBackend& store,
                                                                          BytesView org) {
  // Equal server times: the later-stored event first, so that it counts as the newest.
  auto rows = store.EnumerateRowsSimple([] { return std::make_shared<cb::OrgMemberEventRow>(); },
                                        "where parent = ? order by creation_time desc, rowid desc",
                                        {cb::OwnedArg::Blob(org)});
  if (!rows) return Fail(rows.error().Wrap("EnumerateRowsSimple"));
  std::set<Bytes, std::less<>> seen;
  std::vector<std::shared_ptr<cb::OrgMemberEventRow>> members;
  for (std::shared_ptr<cb::Row>& row : *rows) {
    auto event = std::dynamic_pointer_cast<cb::OrgMemberEventRow>(row);
    // The cast gives null for a row of another type; that ends the whole listing with an error and
    // does not skip the row.
    if (!event) return Failf("Got the wrong type of row: %s", cb::TypeNameOf(*row).c_str());
    // The account must be marked as seen before its state is tested. With "b" at time 20 and an
    // older event at time 10, the first row marks the account and the second is skipped; testing
    // the state first would bring the banned account back through its older event.
    if (!seen.insert(event->Account).second) continue;  // an older event of a known account
    if (event->State != "b") members.push_back(std::move(event));
  }
  return members;
}

// Returns the rows of accounts that are not banned in the channel and are still members of the
// organisation. The caller must pass the organisation the channel belongs to.
Result<std::vector<std::shared_ptr<cb::ChannelMemberEventRow>>> getChannelMembers(
    cb::ClientBackend& store, BytesView org, BytesView channel) {
  // The loop below keeps no set of seen accounts, unlike getOrgMembers, so it relies on this
  // grouping for one row per account.
  auto rows = store.EnumerateRowsGrouped(
      [] { return std::make_shared<cb::ChannelMemberEventRow>(); },
      "account order by creation_time desc", "where parent = ?", {cb::OwnedArg::Blob(channel)});
  if (!rows) return Fail(rows.error().Wrap("EnumerateRowsGrouped"));
  auto org_members = getOrgMembers(store, org);
  if (!org_members) return Fail(org_members.error().Wrapf("getOrgMembers(%s)", HexOf(org).c_str()));
  std::set<Bytes, std::less<>> in_org;
  for (const auto& m : *org_members) in_org.insert(m->Account);

  std::vector<std::shared_ptr<cb::ChannelMemberEventRow>> members;
  for (std::shared_ptr<cb::Row>& row : *rows) {
    auto event = std::dynamic_pointer_cast<cb::ChannelMemberEventRow>(row);
    if (!event) return Failf("Got the wrong type of row: %s", cb::TypeNameOf(*row).c_str());
    // Being banned from the organisation writes no channel event here, so the channel row may
    // still show a member. This test leaves such an account out.
    if (!in_org.contains(event->Account)) {
      quorlog::Logf("skipping account %s because not org-member", HexOf(event->Account).c_str());
      continue;
    }
    if (event->State != "b") members.push_back(std::move(event));
  }
  return members;
}

// Returns the hash of the organisation's last member event. Channel member events carry it, which
// ties them to a given state of the organisation's membership.
Result<Bytes> getLastOrgMemberEvent(events::Backend& backend, BytesView org) {
  auto found = backend.FindOrgByHash(org);
  if (!found) return Fail(found.error().Wrapf("FindOrgByHash(%s)", HexOf(org).c_str()));
  auto last = (*found)->LastMemberEvent();
  if (!last) return Fail(last.error().Wrapf("LastMemberEvent(%s)", HexOf(org).c_str()));
  return (*last)->GetHash();
}

// Gives the state character of the account's newest event in the channel. A banned account is not
// an error: the result is then 'b', and the caller has to test for it.
Result<char> getCurrentMemberState(cb::ClientBackend& store, const cb::ChannelRow& channel,
                                   BytesView account) {
  auto found = store.FindAccountByHash(account);
  if (!found) return Fail(found.error().Wrapf("FindAccountByHash(%s)", HexOf(account).c_str()));
  // The largest possible time puts no upper limit on the search, so the newest event is found.
  auto event =
      store.ChannelMemberEventRowAtTime(channel, account, std::numeric_limits<uint64_t>::max());
  if (!event) return Fail(event.error().Wrap("channelRow.ChannelMemberEventRowAtTime()"));
  // Calling front() on an empty string is undefined, so an event without a state is turned into an
  // error first.
  if ((*event)->State.empty()) {
    return Failf("channelRow.ChannelMemberEventRowAtTime() failed: member event %s has no state",
                 HexOf((*event)->Id).c_str());
  }
  return (*event)->State.front();
}

// Makes a single member event without storing it. The predecessor comes from the caller and is not
// looked up here, so that several events can be chained before any of them is stored, as
// DeleteChannel does.
Result<events::Event> createOneChannelMemberEvent(cb::ClientBackend& store, BytesView org,
                                                  const cb::ChannelRow& channel, BytesView subject,
                                                  char state, BytesView prev) {
  auto org_row = store.FindOrgRowByHash(org);
  if (!org_row) return Fail(org_row.error().Wrapf("FindOrgByHash(0x%s)", HexOf(org).c_str()));
  auto key = store.LatestSessionKeyRow(channel);
  if (!key) return Fail(key.error().Wrap("LatestSessionKeyRow()"));
  auto share = store.SessionKeyShare(**key);
  if (!share) return Fail(share.error().Wrap("SessionKeyShare"));
  auto account = store.FindAccountRowByHash(subject);
  if (!account) {
    return Fail(account.error().Wrapf("FindAccountRowByHash(0x%s)", HexOf(subject).c_str()));
  }
  auto subject_ring = store.LatestKeyRingRow(**account);
  if (!subject_ring) {
    return Fail(subject_ring.error().Wrapf("FindAccountKeyRingRowByAccountHash(0x%s)",
                                           HexOf(subject).c_str()));
  }
  // The author is named by the key ring that the latest session key's share was made for, which
  // need not be the newest one. ChannelAddMember takes the ring from MyKeyRingRow instead.
  auto author_ring = store.FindAccountKeyRingRowByHash((*share)->Recipient_keyring);
  if (!author_ring) return Fail(author_ring.error().Wrap("FindAccountKeyRingRowByHash"));
  auto last_org_member = getLastOrgMemberEvent(store, org);
  if (!last_org_member) {
    return Fail(
        last_org_member.error().Wrapf("GetLastOrgMemberEvent(0x%s)", HexOf(org).c_str()));
  }
  return construct::ChannelMemberEvent(store, (*author_ring)->Id, (*subject_ring)->Id,
                                       *last_org_member, channel.Id, state, prev, (*key)->Id);
}

// Makes one share event for each session key the store holds for the channel, old keys included. A
// channel without session keys gives an empty list; a single key that cannot be read or encrypted
// fails the whole call, so the recipient never gets a partial set.
Result<std::vector<events::Event>> createSharesForNewMember(cb::ClientBackend& store,
                                                            BytesView channel,
                                                            const cb::AccountKeyRingRow& author,
                                                            const cb::AccountKeyRingRow& recipient) {
  auto pair = cb::KeyPair(store, author);
  if (!pair) return Fail(pair.error().Wrap("authorKeyRingRow.KeyPair()"));
  // Derived once from the author's key pair and the recipient's public key, and used for all the
  // shares, since neither side changes in the loop.
  const keypair::SharedKeyArray encrypter = pair->EncrypterForPublicKey(recipient.Public_key);
  auto rows = store.EnumerateRowsSimple(
      [] { return std::make_shared<cb::ChannelSessionKeyRow>(); }, "where parent=?",
      {cb::OwnedArg::Blob(channel)});
  if (!rows) {
    return Fail(rows.error().WithText(Sprintf("enumerateRowsSimple failed %s", rows.error().c_str())));
  }
  std::vector<events::Event> shares;
  for (std::shared_ptr<cb::Row>& row : *rows) {
    auto key = std::dynamic_pointer_cast<cb::ChannelSessionKeyRow>(row);
    if (!key) return Failf("expected ChannelSessionKeyRow, got %s", cb::TypeNameOf(*row).c_str());
    auto share = store.SessionKeyShare(*key);
    if (!share) return Fail(share.error().Wrap("SessionKeyShare"));
    // The session key is first recovered from the share already in the store, then encrypted again
    // for the recipient; the stored share's content is not passed on as it is.
    auto session_key = store.SessionKey(**share);
    if (!session_key) return Fail(session_key.error().Wrap("sessionKeyShareRow.SessionKey()"));
    auto content = (*session_key)->CipherText(encrypter);
    if (!content) return Fail(content.error().Wrap("sessionKey.CipherText"));
    // The share names the session key it belongs to, and both key rings, by their ids. These must
    // be the rings the encrypter was derived from.
    QUOR_TRY_ASSIGN(events::Event share_event,
                    construct::ChannelSessionKeyShareEvent(store, author.Id, recipient.Id,
                                                           *content, key->Id));
    shares.push_back(std::move(share_event));
  }
  return shares;
}

}  // namespace quor::quorapp
