#pragma once

// EventPartAccountKeyRing: an account's keys. Exactly one per account (key rotation is not
// supported); its parent is the account event. It is signed with its own signing key when
// made but its signature is not verified (its author field is empty).

#include "quorlib/events/event.h"
#include "quorlib/events/part.h"

namespace quor::events {

class EventPartAccountKeyRing final : public EventPartMain {
 public:
  Bytes PublicKey;     // Curve25519 public key of the key ring's box key pair
  Bytes SigPublicKey;  // Ed25519 public key that verifies the account's event signatures
  struct AuxiliaryFields {
    // Reserved for a signature by the previous key ring; always empty.
    Bytes SigByPrev;
    // The canonical array of the two exported key pairs, sealed under the level-2 secret.
    Bytes Keys;
  } Auxiliary;

  std::vector<Bytes> auxiliaryAsByteArrays() const override;
  // Needs at least 2 parts; further ones are ignored.
  Result<void> deserializeAuxiliary(std::span<const BytesView> parts) override;
  std::string_view eventType() const override;
  std::vector<Bytes> partsAsByteArrays() const override;
  // Chain position (transient "Not End of Chain" when PrevHash is not the account's latest
  // key ring), a known account as parent, no author, non-empty keys, no SigByPrev.
  Result<void> verify(const Event& event) const override;
};

// PublicKey, SigPublicKey.
Result<std::shared_ptr<EventPartMain>> newEventPartAccountKeyRing(std::span<const BytesView> parts);

}  // namespace quor::events
