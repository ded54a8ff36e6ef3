#pragma once

// Device-to-device provisioning: the rendezvous of an established device and a new one
// through the server's rendezvous relay, keyed by a 20-byte id the user carries from one to
// the other. Each side posts its box public key sealed with the id, reads the peer's; the
// established device then posts the payload (the account's identity, its level-2 secret and
// its own signing key, sealed with its level-2 secret), boxed between the two key pairs.
//
// The relay only sees slot keys, never the id; the id, the payload and the level-2 secret
// never reach a log line or an error text.

#include "quorlib/chan/clock.h"
#include "quorlib/chan/signal.h"
#include "quorlib/keypair/keypair.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace quor::quorapp {

// Length of a rendezvous id.
inline constexpr size_t kRendezvousIDSize = 20;
// The slot names: the established device's key, the new device's key, the payload.
inline constexpr std::string_view kSlotEstablished = "established";
inline constexpr std::string_view kSlotNew = "new";
inline constexpr std::string_view kSlotPayload = "";

// One rendezvous: what the preparation made. Shared by the operation that waits on it; a new
// preparation makes a new one, so a task never reads state another replaces.
struct Rendezvous {
  Rendezvous(Bytes rendezvous_id, keypair::KeyPair key_pair)
      : id(std::move(rendezvous_id)), dhKeyPair(std::move(key_pair)) {}
  Bytes id;  // kRendezvousIDSize bytes
  keypair::KeyPair dhKeyPair;
  // Closed to end the waits of this rendezvous; never sent on.
  std::shared_ptr<Signal> cancelChan = std::make_shared<Signal>();
};

// The rendezvous state of an application object: one rendezvous at a time.
struct D2DData {
  std::mutex mu;  // guards current
  std::shared_ptr<Rendezvous> current;
};

// The payload the established device sends. Byte values are standard base64 in the JSON.
struct D2DPayload {
  Bytes AccountHashID;
  Bytes AccountHint;
  Bytes ServerHashID;
  std::string Username;
  std::string ServerURI;
  util::SecretBytes Level2Secret;
  Bytes EstablishedDeviceHint;
  Bytes EstablishedDeviceHashID;
  Bytes EstablishedDeviceAuthPubKey;
  Bytes EstablishedDeviceEncryptedSecretKey;
};

namespace d2d {

// A new rendezvous for `id`: "Wrong rendezvous ID length" unless it has 20 bytes; the key
// pair's error (logged as "Error: signkeypair.New failed: %s").
Result<std::shared_ptr<Rendezvous>> prepareForD2DRendezvous(BytesView id);
// The relay's key of `slot`: lower-case hex SHA-256 of the slot name followed by the id in
// 40 lower-case hex digits.
std::string getHashedRendezvousID(BytesView id, std::string_view slot);
// The own box public key sealed with the id (EasySeal; the key is the id and 12 zero
// bytes), in standard base64: 96 characters.
Result<std::string> sealedEncodedPk(const Rendezvous& r);
// The inverse; "Error: EasyOpen failed" for anything that does not open to 32 bytes.
Result<Bytes> unsealDecodePk(BytesView id, std::string_view value);
// The own sealed key posted under `slot`; the relay's errors.
Result<void> postPk(const Rendezvous& r, std::string_view slot);
// Reads `slot` at once, then again 3 s after each empty read, on `clock`: the first
// non-empty value; a relay error at once; "Timeout while getting rendezvous %s" (the slot
// key) after 300 s; "Cancelled" when the rendezvous's cancel signal closes; an empty value
// on `halt`.
Result<std::string> waitForGetContents(const Rendezvous& r, std::string_view slot, Clock& clock,
                                       std::stop_token halt);
// waitForGetContents, then unsealDecodePk.
Result<Bytes> getPk(const Rendezvous& r, std::string_view slot, Clock& clock, std::stop_token halt);

// The payload's JSON, members in the order of the table, byte values in standard base64.
util::SecretBytes MarshalPayload(const D2DPayload& p);
// The inverse; unknown members are ignored. "rendezvous payload: %s" for a text that is not
// such an object; "rendezvous payload: level-2 secret of %d bytes, expected 32".
Result<D2DPayload> UnmarshalPayload(BytesView json);

}  // namespace d2d
}  // namespace quor::quorapp
