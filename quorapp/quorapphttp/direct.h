#pragma once

// Server requests sent outside the transporter's queues, on the caller's thread, each with
// a fresh client (NewHTTPClient, default time-out): the device list, the organisation's
// web-console link and the two halves of the rendezvous relay of device provisioning; and
// the key derivation of the secure exchange.
//
// Every request succeeds only on status 200; another status gives "Invalid HTTP status:
// (%d) %s" (code and status text, "(404) 404 Not Found"). Every transport failure (a
// refused server certificate, a time-out) gives the shared quorapperr::NetworkError. All
// functions may run concurrently with each other and with the transporter.

#include "quorlib/keypair/keypair.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/types/device_list.h"
#include "quorlib/util/bytes.h"

#include <string>
#include <string_view>
#include <vector>

namespace quor::quorapphttp {

// GET of the account's device list (API path "devices") with `session_token`. Errors:
// "Error creating http client: %s", "Error creating the request: %s", NetworkError, "Error
// sending the request: %s" (a reply head that does not parse), the status error, "Error
// reading response: %s", "Error unmarshaling response: %s". An empty array or JSON null
// gives the empty list.
Result<std::vector<types::DeviceListPubData>> GetDevices(BytesView session_token);

// The link to the organisation's web console (API path kConsoleLinkPath), with the
// headers "Session-Token" and "Org-Identifier" (the hash id followed by its server hint).
// Every failure comes as "GetOrganizationConsoleURL failed: <cause>", the cause one of
// GetDevices' errors up to the status error (Is(NetworkError) holds for a transport
// failure) or a body read failure.
Result<std::string> GetOrganizationConsoleURL(BytesView session_token, BytesView org_hash_id,
                                              BytesView org_server_hint);

// POSTs `payload` to the rendezvous slot `slot` as the form field "data", without a
// session. Errors as GetDevices, a reply head that does not parse giving "Error posting
// rendezvous data: %s".
Result<void> PostRendezvous(std::string_view slot, std::string_view payload);

// The payload of the rendezvous slot `slot` (the empty text while it holds none), without
// a session; waits as long as the client's time-outs allow. Errors as GetDevices, a body
// that cannot be read giving "Error reading rendezvous response: %s".
Result<std::string> GetRendezvous(std::string_view slot);

// The key of a secure exchange: HKDF-SHA256 (salt the bytes of `salt`, no info) of the
// NaCl box precomputation of `own`'s secret key and `peer_public_key`, 32 bytes. Both sides
// derive the same key. Errors: the refusal of a peer key libsodium refuses (all-zero, low
// order), "HKDF failed".
Result<keypair::SharedKeyArray> DeriveSharedKey(const keypair::KeyPair& own,
                                                BytesView peer_public_key, std::string_view salt);

}  // namespace quor::quorapphttp
