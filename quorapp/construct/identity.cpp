// Account, device, profile and peer key-ring verification events.

#include "quorapp/construct/construct.h"
#include "quorapp/construct/finalize.h"
#include "quorlib/events/account.h"
#include "quorlib/events/device.h"
#include "quorlib/events/peer_key_ring_verification.h"
#include "quorlib/events/profile.h"
#include "quorlib/quorlog/log.h"

namespace quor::construct {

// Returns a plain Event and not a Result, so the caller is not told of a finalizing failure: it is
// logged as critical and the event is returned as it stands. The Backend parameter is unused,
// which leaves the author and signature empty.
events::Event AccountEvent(events::Backend& /*backend*/, BytesView parent_hash,
                           std::string_view username, BytesView client_token,
                           BytesView encrypted_level2_secret, BytesView auth_public_key) {
  auto part = std::make_shared<events::EventPartAccount>();
  part->Username = std::string(username);
  part->ClientToken = Bytes(client_token);
  part->Auxiliary.EncryptedLevel2SecretKey = Bytes(encrypted_level2_secret);
  part->Auxiliary.AuthPubKey = Bytes(auth_public_key);
  events::Event ev(std::move(part));
  // The header must be filled before Finalize, because that is where the hash is computed.
  ev.Header.ParentHash = Bytes(parent_hash);
  // Accounts are not signed: without a Backend finalizing only times and hashes.
  if (auto done = ev.Finalize(nullptr); !done) {
    quorlog::StdoutTagLogger("construct").Critical("AccountEvent: %s", done.error().c_str());
  }
  return ev;
}

// Copies the views into a part that owns its data, sets the parent hash and lets Finalized add
// time, author, signature and hash. No author is taken as an argument, since it comes from the
// Backend.
Result<events::Event> DeviceEvent(events::Backend& backend, BytesView parent_hash,
                                  std::string_view device_name, std::string_view platform,
                                  std::string_view os_release, BytesView auth_public_key) {
  auto part = std::make_shared<events::EventPartDevice>();
  part->DeviceName = std::string(device_name);
  part->Platform = std::string(platform);
  part->OSRelease = std::string(os_release);
  part->AuthPubKey = Bytes(auth_public_key);
  events::Event ev(std::move(part));
  ev.Header.ParentHash = Bytes(parent_hash);
  return Finalized(std::move(ev), backend);
}

// Sets no parent or previous hash, so a profile event is tied to its account only by the author
// that finalizing fills in.
Result<events::Event> ProfileEvent(events::Backend& backend, std::string_view item,
                                   BytesView content) {
  auto part = std::make_shared<events::EventPartProfile>();
  part->Item = std::string(item);
  part->Content = Bytes(content);
  return Finalized(events::Event(std::move(part)), backend);
}

// Built like a profile event, with both header links left empty. The key ring that was verified is
// named in the part, while the one who verified it is the author from the Backend. A signing
// failure is returned as an error.
Result<events::Event> PeerKeyRingVerificationEvent(events::Backend& backend,
                                                   BytesView verified_key_ring_hash,
                                                   std::string_view method) {
  auto part = std::make_shared<events::EventPartPeerKeyRingVerification>();
  part->VerifiedKeyRingHash = Bytes(verified_key_ring_hash);
  part->Method = std::string(method);
  return Finalized(events::Event(std::move(part)), backend);
}

}  // namespace quor::construct
