#pragma once

// EventPartChannelSessionKeyShare: a channel session key handed to one member, encrypted for
// the member's key ring. Its parent is the session key event; it has no predecessor. A
// device accepts only the shares addressed to its own account and those its own account
// wrote for others.

#include "quorlib/events/event.h"
#include "quorlib/events/part.h"

#include <span>
#include <string_view>
#include <vector>

namespace quor::events {

class EventPartChannelSessionKeyShare final : public EventPartMain {
 public:
  // Hash of the key ring the share is for.
  Bytes RecipientKeyringHash;
  // The session key encrypted for the recipient (SymmetricKey::CipherText with the shared
  // box key of the author and the recipient); never empty.
  Bytes Content;

  std::string_view eventType() const override;
  // RecipientKeyringHash, Content.
  std::vector<Bytes> partsAsByteArrays() const override;
  // In order: an empty PrevHash ("PrevHash should be empty in %s events"); a known session
  // key; an author who made the key or is a channel member at the server time; a known
  // recipient key ring, which on a device must be of the own account unless the author is
  // (the author key ring's IsMyKeyRing error); a recipient with a channel member event at the
  // server time (ErrNotAMember) that is not "b" (ErrMemberBanned); a non-empty Content ("Got
  // a session key share with no content"). Lookup errors are returned unchanged.
  Result<void> verify(const Event& event) const override;
};

// RecipientKeyringHash, Content; fewer parts are malformed.
Result<std::shared_ptr<EventPartMain>> newEventPartChannelSessionKeyShare(
    std::span<const BytesView> parts);

}  // namespace quor::events
