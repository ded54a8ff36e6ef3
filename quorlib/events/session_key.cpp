/*
 * Writes, reads and verifies the session key part of a channel. Verification looks up the channel,
 * the author and the organisation through the backend of the event, so the event must be bound to
 * one. The rules run in order and the first failure ends them; a key built on an outdated event
 * gives ErrNotEndOfChain. Writer and reader must agree on the order of the seven fields.
 */
#include "quorlib/events/session_key.h"

#include "quorlib/events/backend.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/permission.h"
#include "quorlib/quorerr/pub_error.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"

namespace quor::events {
namespace {

// Rule 1: a key with a PrevHash follows the channel's latest key.
Result<void> VerifyPrevHash(const Event& event) {
  const EventHeader& h = event.Header;
  if (h.PrevHash.empty()) return Ok();
  // ParentHash names the channel. If its latest key is B, made after A, a new key must carry the
  // hash of B; carrying that of A fails.
  QUOR_TRY_ASSIGN(auto channel, event.backend().FindChannelByHash(h.ParentHash));
  QUOR_TRY_ASSIGN(auto latest, channel->LatestSessionKey());
  const Bytes latest_hash = latest->GetHash();
  if (latest_hash != h.PrevHash) {
    quorlog::Logf("debug: Expecting last channel session key event %s but found %s",
                  util::HexLower(h.PrevHash).c_str(), util::HexLower(latest_hash).c_str());
    return Fail(quorerr::ErrNotEndOfChain);
  }
  return Ok();
}

// Rule 3: any channel member may make a new key.
Result<void> VerifyAuthorHash(const Event& event) {
  const EventHeader& h = event.Header;
  // The author is a key ring, not an account, so the account is reached as its parent.
  QUOR_TRY_ASSIGN(auto ring, event.backend().FindAccountKeyRingByHash(h.AuthorHash));
  QUOR_TRY_ASSIGN(auto account, ring->GetParent());
  QUOR_TRY_ASSIGN(auto channel, event.backend().FindChannelByHash(h.ParentHash));
  return VerifyChannelPermissionAtTime(*channel, *account, PermissionMember,
                                       h.Auxiliary.ServerCreationTime);
}

// Rule 4: the key was made on the organisation's membership as of its server time.
Result<void> VerifyLastOrgMemberEvent(const Event& event, BytesView want) {
  // Spelled out instead of using QUOR_TRY_ASSIGN so that the error can be wrapped with the name of
  // the step.
  auto channel = event.backend().FindChannelByHash(event.Header.ParentHash);
  if (!channel) return Fail(channel.error().Wrap("FindChannelByHash"));
  QUOR_TRY_ASSIGN(auto org, (*channel)->GetParent());
  auto last = org->LastOrgMemberEventAtTime(event.Header.Auxiliary.ServerCreationTime);
  if (!last) return Fail(last.error().Wrap("AccountStateAtTime"));
  const Bytes found = (*last)->GetHash();
  if (found != want) {
    quorlog::Logf("debug: Expected %s as last org member event, got %s",
                  util::HexLower(want).c_str(), util::HexLower(found).c_str());
    return Fail(quorerr::ErrNotEndOfChain);
  }
  return Ok();
}

// Rule 5: the key was made on the channel's newest membership, whatever the server time.
Result<void> VerifyLastChannelMemberEvent(const Event& event, BytesView want) {
  QUOR_TRY_ASSIGN(auto channel, event.backend().FindChannelByHash(event.Header.ParentHash));
  // No time is passed, so a key that passed once fails here after a later membership change.
  QUOR_TRY_ASSIGN(auto last, channel->LastMemberEvent());
  const Bytes found = last->GetHash();
  if (found != want) {
    quorlog::Logf("debug: Expecting last channel member event %s but found %s",
                  util::HexLower(want).c_str(), util::HexLower(found).c_str());
    return Fail(quorerr::ErrNotEndOfChain);
  }
  return Ok();
}

}  // namespace

std::string_view EventPartChannelSessionKey::eventType() const {
  return kinds::EventPartChannelSessionKey;
}

std::vector<Bytes> EventPartChannelSessionKey::partsAsByteArrays() const {
  return {
      LastOrgMemberEvent,   LastChannelMemberEvent, LastMsgCategories, LastMsgPerCategory, KeyHash,
      IntegrationPublicKey, IntegrationSecret};
}

Result<void> EventPartChannelSessionKey::verify(const Event& event) const {
  QUOR_TRY(VerifyPrevHash(event));
  // Rule 2: the channel must exist. VerifyPrevHash returns before its lookup when PrevHash is
  // empty, so this check is needed on its own.
  QUOR_TRY(event.backend().FindChannelByHash(event.Header.ParentHash));
  QUOR_TRY(VerifyAuthorHash(event));
  QUOR_TRY(VerifyLastOrgMemberEvent(event, LastOrgMemberEvent));
  QUOR_TRY(VerifyLastChannelMemberEvent(event, LastChannelMemberEvent));
  if (KeyHash.size() != kKeyHashSize) {
    // The message spells out 43, so it has to change along with kKeyHashSize.
    return Failf("Wrong keyHash size, expecting 43, found %zu", KeyHash.size());
  }
  return Ok();
}

Result<std::shared_ptr<EventPartMain>> newEventPartChannelSessionKey(
    std::span<const BytesView> parts) {
  return ParseMainPart<EventPartChannelSessionKey>(
      parts, [](EventPartChannelSessionKey& p, PartReader& r) {
        // The reader hands out parts in sequence, so these lines must follow the order in
        // partsAsByteArrays.
        p.LastOrgMemberEvent = r.ReadBytes();
        p.LastChannelMemberEvent = r.ReadBytes();
        p.LastMsgCategories = r.ReadText();
        p.LastMsgPerCategory = r.ReadBytes();
        p.KeyHash = r.ReadBytes();
        p.IntegrationPublicKey = r.ReadBytes();
        p.IntegrationSecret = r.ReadBytes();
      });
}

}  // namespace quor::events
