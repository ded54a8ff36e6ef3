/*
 * Writes, reads and checks the event that hands a channel session key to one recipient. The check
 * refuses a predecessor and an unknown parent key, then judges the author, then the recipient, and
 * looks at the content last, so the first broken rule decides the error. Both helpers reach the
 * channel through the session key and take membership at the server creation time. The fields must
 * be written and read in the same order.
 */
#include "quorlib/events/session_key_share.h"

#include "quorlib/events/backend.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/permission.h"
#include "quorlib/quorerr/no_rows.h"
#include "quorlib/quorerr/pub_error.h"

namespace quor::events {
namespace {

// Rule 3: the key's own author shares it freely; anyone else must be a channel member.
Result<void> VerifyShareAuthor(const Event& event) {
  const EventHeader& h = event.Header;
  Backend& backend = event.backend();
  QUOR_TRY_ASSIGN(auto key, backend.FindChannelSessionKeyByHash(h.ParentHash));
  QUOR_TRY_ASSIGN(auto ring, backend.FindAccountKeyRingByHash(h.AuthorHash));
  QUOR_TRY_ASSIGN(auto account, ring->GetParent());
  QUOR_TRY_ASSIGN(auto channel, key->GetParent());
  QUOR_TRY_ASSIGN(auto key_author, key->GetAuthorKeyRing());
  // This compares key rings, not accounts: the key maker's account writing with another key ring
  // takes the membership path below.
  if (h.AuthorHash == key_author->GetHash()) return Ok();
  return VerifyChannelPermissionAtTime(*channel, *account, PermissionMember,
                                       h.Auxiliary.ServerCreationTime);
}

// Rule 4: the recipient, and who may write shares that this device accepts.
Result<void> VerifyRecipient(const Event& event, BytesView recipient_hash) {
  const EventHeader& h = event.Header;
  Backend& backend = event.backend();
  QUOR_TRY_ASSIGN(auto recipient, backend.FindAccountKeyRingByHash(recipient_hash));
  // A foreign recipient is not refused for that alone; it only means that the author must be the
  // own account, and the author's error is the one passed on.
  if (!recipient->IsMyKeyRing()) {
    QUOR_TRY_ASSIGN(auto author, backend.FindAccountKeyRingByHash(h.AuthorHash));
    QUOR_TRY(author->IsMyKeyRing());
  }
  QUOR_TRY_ASSIGN(auto recipient_account, recipient->GetParent());
  QUOR_TRY_ASSIGN(auto key, backend.FindChannelSessionKeyByHash(h.ParentHash));
  QUOR_TRY_ASSIGN(auto channel, key->GetParent());
  auto member =
      channel->ChannelMemberEventAtTime(*recipient_account, h.Auxiliary.ServerCreationTime);
  if (!member) {
    // Only "no member event" is a verdict; a failure to look is passed on.
    if (quorerr::IsNotFound(member.error())) return Fail(quorerr::ErrNotAMember);
    return Fail(member.error().Wrap("ChannelMemberEventAtTime"));
  }
  // States other than "b" pass, for example "m" and "a".
  if ((*member)->GetState() == "b") return Fail(quorerr::ErrMemberBanned);
  return Ok();
}

}  // namespace

std::string_view EventPartChannelSessionKeyShare::eventType() const {
  return kinds::EventPartChannelSessionKeyShare;
}

std::vector<Bytes> EventPartChannelSessionKeyShare::partsAsByteArrays() const {
  return {RecipientKeyringHash, Content};
}

Result<void> EventPartChannelSessionKeyShare::verify(const Event& event) const {
  QUOR_TRY(event.verifyPrevEmpty());
  QUOR_TRY(event.backend().FindChannelSessionKeyByHash(event.Header.ParentHash));
  QUOR_TRY(VerifyShareAuthor(event));
  QUOR_TRY(VerifyRecipient(event, RecipientKeyringHash));
  if (Content.empty()) return Fail("Got a session key share with no content");
  return Ok();
}

Result<std::shared_ptr<EventPartMain>> newEventPartChannelSessionKeyShare(
    std::span<const BytesView> parts) {
  return ParseMainPart<EventPartChannelSessionKeyShare>(
      parts, [](EventPartChannelSessionKeyShare& p, PartReader& r) {
        p.RecipientKeyringHash = r.ReadBytes();
        p.Content = r.ReadBytes();
      });
}

}  // namespace quor::events
