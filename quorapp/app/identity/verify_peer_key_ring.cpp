// VerifyPeerKeyRing: records that the user has verified a peer's key ring, as a signed
// verification event the server keeps and the store lists. The built event must pass its
// kind's rules against the own store before it is sent: one the store refuses would stay
// at the server and reach the account's other devices on every poll.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/event_request.h"
#include "quorapp/construct/construct.h"

namespace quor::quorapp {

namespace {

class verifyPeerKeyRingRequest final : public oneEventRequest {
 public:
  verifyPeerKeyRingRequest(ReplyChan<void> reply, Bytes account, Bytes key_ring,
                           std::string method)
      : oneEventRequest(std::move(reply), "verify-peer-key-ring"),
        peerAccountPubID(std::move(account)),
        peerKeyRingPubID(std::move(key_ring)),
        verificationMethod(std::move(method)) {}
  std::string Name() const override { return "VerifyPeerKeyRing"; }

 private:
  Result<events::Event> Build(const dispatch::DispatcherInternal& internal) override {
    client_backend::ClientBackend& store = *internal.Backend;
    QUOR_TRY_ASSIGN(events::Event built, construct::PeerKeyRingVerificationEvent(
                                             store, peerKeyRingPubID, verificationMethod));
    built.SetBackend(&store);
    QUOR_TRY(built.MainPart->verify(built));
    return built;
  }
  Result<void> Store(const dispatch::DispatcherInternal& internal,
                     apptypes::HTTPResponse& reply) override {
    return StoreConfirmedEvent(internal, reply, *event);
  }

  Bytes peerAccountPubID;  // carried with the request, not part of the event
  Bytes peerKeyRingPubID;
  std::string verificationMethod;
};

}  // namespace

Result<void> quorAppImpl::VerifyPeerKeyRing(const Bytes& peer_account_id,
                                            const Bytes& peer_key_ring_id,
                                            const std::string& method) {
  return SubmitRemote<verifyPeerKeyRingRequest>(*this, "VerifyPeerKeyRing", [&](auto reply) {
    return new verifyPeerKeyRingRequest(std::move(reply), peer_account_id, peer_key_ring_id,
                                        method);
  });
}

}  // namespace quor::quorapp
