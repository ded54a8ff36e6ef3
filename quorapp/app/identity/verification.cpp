// VerificationHash and PeerVerificationHash: computed on the caller's task from the
// account's identity; no store lookup is made for a peer.

#include "quorapp/app/identity/verification.h"

#include "quorapp/app/app_impl.h"
#include "quorlib/hasher/sha.h"

#include <sodium.h>

namespace quor::quorapp {

// Builds the hashed text in one buffer; the 2 extra bytes reserved are for the two separators.
Result<Bytes> hashAccount(std::string_view username, std::string_view hostname,
                          BytesView key_ring_id) {
  Bytes joined;
  joined.reserve(username.size() + hostname.size() + key_ring_id.size() + 2);
  joined.append(username);
  // The 0 byte marks where the name ends: without it "ab" with host "c" and "a" with host "bc"
  // would join to the same bytes.
  joined.push_back('\0');
  joined.append(hostname);
  joined.push_back('\0');
  joined.append(key_ring_id);
  return hasher::Sha256Bytes(joined).substr(0, kVerificationHashSize);
}

Result<Bytes> quorAppImpl::VerificationHash() {
  const apptypes::AccountIdentifier id = Identifier();
  return hashAccount(id.Username, id.ServerURI, KeyRingFingerprint());
}

Result<bool> quorAppImpl::PeerVerificationHash(const std::string& peer_username,
                                                const Bytes& peer_key_ring_id,
                                                const Bytes& provided) {
  // The host name is the own account's, so the result matches what the peer computes with
  // VerificationHash only when both accounts are on the same server.
  QUOR_TRY_ASSIGN(Bytes expected,
                  hashAccount(peer_username, Identifier().ServerURI, peer_key_ring_id));
  // The sizes are compared first because sodium_memcmp reads the given length from both buffers; a
  // shorter `provided` would be read past its end.
  return expected.size() == provided.size() &&
         sodium_memcmp(expected.data(), provided.data(), expected.size()) == 0;
}

}  // namespace quor::quorapp
