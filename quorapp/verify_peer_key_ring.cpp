// VerifyPeerKeyRing: records that the user has verified a peer's key ring, as a signed
// verification event the server keeps and the store lists. The built event must pass its
// kind's rules against the own store before it is sent: one the store refuses would stay
// at the server and reach the account's other devices on every poll.

#include "quorapp/app_impl.h"
#include "quorapp/construct/construct.h"
#include "quorapp/local_write.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorapp/requests.h"

#include <optional>

namespace quor::quorapp {

namespace {

class verifyPeerKeyRingRequest final : public RemoteRequestOf<void> {
 public:
  verifyPeerKeyRingRequest(ReplyChan<void> reply, Bytes account, Bytes key_ring,
                           std::string method)
      : RemoteRequestOf(std::move(reply)),
        peerAccountPubID(std::move(account)),
        peerKeyRingPubID(std::move(key_ring)),
        verificationMethod(std::move(method)) {}
  std::string Name() const override { return "VerifyPeerKeyRing"; }

  bool LocalRead(const dispatch::DispatcherInternal& internal) override {
    Result<events::Event> built = build(*internal.Backend);
    if (!built) {
      Reply(Fail(built.error()));
      return false;
    }
    event = std::move(*built);
    return true;
  }

  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    transport::HTTPTaskArgs args;
    args.API = "verify-peer-key-ring";
    args.Method = "POST";
    args.Event = &*event;
    args.Backend = internal.Backend.get();
    return internal.Transporter->NewForegroundTask(args);
  }

  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    Reply(LocalWriteReply<void>(reply, [&] { return StoreConfirmedEvent(internal, reply, *event); }));
  }

 private:
  Result<events::Event> build(client_backend::ClientBackend& store) {
    QUOR_TRY_ASSIGN(events::Event built, construct::PeerKeyRingVerificationEvent(
                                             store, peerKeyRingPubID, verificationMethod));
    built.SetBackend(&store);
    QUOR_TRY(built.MainPart->verify(built));
    return built;
  }

  Bytes peerAccountPubID;  // carried with the request, not part of the event
  Bytes peerKeyRingPubID;
  std::string verificationMethod;
  std::optional<events::Event> event;  // set by LocalRead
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
