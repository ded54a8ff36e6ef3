/*
 * Serializes, parses and verifies the device part of an event. partsAsByteArrays and
 * newEventPartDevice must keep the same four fields in the same order, or stored events would be
 * read into the wrong fields. The parser here sets no limits of its own on the values; verify does
 * that.
 */
#include "quorlib/events/device.h"

#include "quorlib/events/backend.h"
#include "quorlib/events/kind_names.h"

namespace quor::events {

std::string_view EventPartDevice::eventType() const { return kinds::EventPartDevice; }

std::vector<Bytes> EventPartDevice::partsAsByteArrays() const {
  return {DeviceName, Platform, OSRelease, AuthPubKey};
}

Result<void> EventPartDevice::verify(const Event& event) const {
  const EventHeader& h = event.Header;
  if (!h.PrevHash.empty()) return Fail("Device shouldn't have a PrevHash");
  // Only the success of the lookup counts; the account itself is not used.
  QUOR_TRY(event.backend().FindAccountByHash(h.ParentHash));
  QUOR_TRY_ASSIGN(auto author, event.backend().FindAccountKeyRingByHash(h.AuthorHash));
  // Needs the key ring found just above, so a failed lookup returns before this question is asked.
  QUOR_TRY(author->IsMyKeyRing());
  if (DeviceName.empty()) return Fail("DeviceName should be more than one character");
  if (Platform.empty()) return Fail("Platform should be more than one character");
  if (OSRelease.empty()) return Fail("OSRelease should be more than one character");
  if (AuthPubKey.size() != kAuthPubKeySize) return Fail("AuthPubKey should be 32 characters");
  return Ok();
}

Result<std::shared_ptr<EventPartMain>> newEventPartDevice(std::span<const BytesView> parts) {
  return ParseMainPart<EventPartDevice>(parts, [](EventPartDevice& p, PartReader& r) {
    p.DeviceName = r.ReadText();
    p.Platform = r.ReadText();
    p.OSRelease = r.ReadText();
    p.AuthPubKey = r.ReadBytes();
  });
}

}  // namespace quor::events
