#pragma once

// EventPartDevice: one device of an account. Its parent is the account event and its author
// that account's own key ring; a device of another account never verifies on this device.

#include "quorlib/events/event.h"
#include "quorlib/events/part.h"

#include <string>

namespace quor::events {

class EventPartDevice final : public EventPartMain {
 public:
  static constexpr size_t kAuthPubKeySize = 32;

  std::string DeviceName;
  std::string Platform;
  std::string OSRelease;
  Bytes AuthPubKey;  // the device's Ed25519 authentication public key, exactly 32 bytes

  std::string_view eventType() const override;
  std::vector<Bytes> partsAsByteArrays() const override;
  // No PrevHash, a known account as parent, an author key ring of the own account,
  // non-empty name, platform and OS release, a 32-byte AuthPubKey.
  Result<void> verify(const Event& event) const override;
};

// DeviceName, Platform, OSRelease, AuthPubKey.
Result<std::shared_ptr<EventPartMain>> newEventPartDevice(std::span<const BytesView> parts);

}  // namespace quor::events
