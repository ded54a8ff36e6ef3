/*
 * Builds the opening events of an account as a chain linked by hashes, so each event can be made
 * only once its parent's hash is known. BootstrapAccountEvents makes the server event, the account
 * and the key ring; BootstrapNewAccount generates the secrets first and adds a device event
 * afterwards. Signing goes through the backend, which must have the key ring registered by then
 * because no key ring is stored yet. ClientBackendBootstrap provides that backend by passing each
 * call on to a store.
 */
#include "quorapp/client_backend/bootstrap/bootstrap.h"

#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/construct/construct.h"
#include "quorlib/events/account_key_ring.h"
#include "quorlib/events/server.h"

#include <memory>

namespace quor::bootstrap {

Result<std::vector<events::Event>> BootstrapNewAccount(
    BootstrapBackend& backend, std::string_view username, std::string_view server_address,
    BytesView client_token, std::string_view device_name, std::string_view password,
    std::string_view platform, std::string_view os_release,
    const signkeypair::SignKeyPair& device_key) {
  // Comes first because the account event carries the wrapped level-2 secret and the
  // authentication key, and the key ring carries the new public keys.
  QUOR_TRY_ASSIGN_WRAP(apptypes::Secrets secrets, "GenSecrets",
                       backend.GenSecrets(username, password));
  QUOR_TRY_ASSIGN(std::vector<events::Event> out,
                  BootstrapAccountEvents(backend, secrets, username, server_address, client_token));
  // Index 1 is the account, since the list holds server, account and key ring in that order. The
  // device is thus a sibling of the key ring, not its child. This call must follow
  // BootstrapAccountEvents, which leaves the key ring registered for signing.
  QUOR_TRY_ASSIGN(events::Event device,
                  construct::DeviceEvent(backend, out[1].Footer.Hash, device_name, platform,
                                         os_release, device_key.Pk()));
  out.push_back(std::move(device));
  return out;
}

Result<std::vector<events::Event>> BootstrapAccountEvents(BootstrapBackend& backend,
                                                          const apptypes::Secrets& secrets,
                                                          std::string_view username,
                                                          std::string_view server_address,
                                                          BytesView client_token) {
  events::Event server = events::ConstructServerEvent(server_address);
  // The server event's hash is used straight away, without a Finalize call here:
  // ConstructServerEvent returns the event already hashed.
  events::Event account =
      construct::AccountEvent(backend, server.Footer.Hash, username, client_token,
                              secrets.EncryptedLevel2Secret, secrets.AuthPubKey);

  // The part is filled in completely before it is moved into the event; after that move `ring` is
  // empty and must not be used.
  auto ring = std::make_shared<events::EventPartAccountKeyRing>();
  ring->PublicKey = secrets.KeyPairExport.PublicKey;
  ring->SigPublicKey = secrets.SignKeyPairExport.PublicKey;
  ring->Auxiliary.Keys = secrets.Keys;
  events::Event keyRing(std::move(ring));
  // The parent has to be set before Finalize, which settles the event's final id.
  keyRing.Header.ParentHash = account.Footer.Hash;

  // The key ring signs itself before any key ring is stored: the store keeps it registered,
  // first to sign it, then again with its final id so that the device names it as author.
  QUOR_TRY_WRAP("RegisterInitialKeyRing", backend.RegisterInitialKeyRing(keyRing));
  // Finalize signs through the backend, so it depends on the registration just above. It also
  // changes keyRing, which is why the event is registered once more afterwards.
  QUOR_TRY_WRAP("Finalize", keyRing.Finalize(&backend));
  QUOR_TRY_WRAP("RegisterInitialKeyRing", backend.RegisterInitialKeyRing(keyRing));

  std::vector<events::Event> out;
  // Room for four although three are added here: BootstrapNewAccount appends the device to this
  // same list.
  out.reserve(4);
  // The events are moved only now, because the hashes of server and account were still needed
  // above. Callers rely on this order by index.
  out.push_back(std::move(server));
  out.push_back(std::move(account));
  out.push_back(std::move(keyRing));
  return out;
}

// The one operation that goes to a free function taking the store; the others call the store's own
// methods.
Result<apptypes::Secrets> ClientBackendBootstrap::GenSecrets(std::string_view username,
                                                             std::string_view password) {
  return client_backend::GenSecrets(store_, username, password);
}
Result<void> ClientBackendBootstrap::RegisterInitialKeyRing(const events::Event& event) {
  return store_.RegisterInitialKeyRing(event);
}
Result<void> ClientBackendBootstrap::FinalizeEvent(events::Event& event) {
  return store_.FinalizeEvent(event);
}
// This and the lookups below hand back the store's result unchanged, including a failed lookup.
events::ViewResult<events::Account> ClientBackendBootstrap::FindAccountByHash(BytesView hash) {
  return store_.FindAccountByHash(hash);
}
events::ViewResult<events::AccountKeyRing> ClientBackendBootstrap::FindAccountKeyRingByHash(
    BytesView hash) {
  return store_.FindAccountKeyRingByHash(hash);
}
events::ViewResult<events::Channel> ClientBackendBootstrap::FindChannelByHash(BytesView hash) {
  return store_.FindChannelByHash(hash);
}
events::ViewResult<events::ChannelMemberEvent> ClientBackendBootstrap::FindChannelMemberEventByHash(
    BytesView hash) {
  return store_.FindChannelMemberEventByHash(hash);
}
events::ViewResult<events::ChannelSessionKey> ClientBackendBootstrap::FindChannelSessionKeyByHash(
    BytesView hash) {
  return store_.FindChannelSessionKeyByHash(hash);
}
// Unlike the other lookups, a message is found by its hash together with its channel's hash; both
// are passed on in that order.
events::ViewResult<events::Message> ClientBackendBootstrap::FindMessageByHash(
    BytesView hash, BytesView channel_hash) {
  return store_.FindMessageByHash(hash, channel_hash);
}
events::ViewResult<events::Org> ClientBackendBootstrap::FindOrgByHash(BytesView hash) {
  return store_.FindOrgByHash(hash);
}
events::ViewResult<events::OrgMemberEvent> ClientBackendBootstrap::FindOrgMemberEventByHash(
    BytesView hash) {
  return store_.FindOrgMemberEventByHash(hash);
}
events::ViewResult<events::Server> ClientBackendBootstrap::FindServerByHash(BytesView hash) {
  return store_.FindServerByHash(hash);
}
bool ClientBackendBootstrap::IsServer() const { return store_.IsServer(); }

}  // namespace quor::bootstrap
