#pragma once

// The first four events of a brand-new account, made by its first device before the
// server knows the account: the built-in server event, the account, its first key ring and
// the first device. The application core sends the last three to the server and, once the
// server has accepted them, stores all four with the server's hints and times.

#include "quorapp/types/secrets.h"
#include "quorlib/events/backend.h"
#include "quorlib/events/event.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/util/bytes.h"

#include <string_view>
#include <vector>

namespace quor::client_backend {
class ClientBackend;
}

namespace quor::bootstrap {

// What the bootstrap needs of a store: the Backend, through which the key ring and device
// events are signed, plus the making of the account's secrets and the registration of the
// first key ring (see client_backend::GenSecrets and ClientBackend::RegisterInitialKeyRing).
class BootstrapBackend : public events::Backend {
 public:
  // New secrets for (user name, password), the level-2 secret stored in the store's secret
  // storage before they are returned.
  virtual Result<apptypes::Secrets> GenSecrets(std::string_view username,
                                               std::string_view password) = 0;
  // Keeps the key ring of `event` as the one to sign with while none is stored.
  virtual Result<void> RegisterInitialKeyRing(const events::Event& event) = 0;
};

// A store as a BootstrapBackend: every operation is the store's own. `store` must outlive it.
class ClientBackendBootstrap final : public BootstrapBackend {
 public:
  explicit ClientBackendBootstrap(client_backend::ClientBackend& store) : store_(store) {}

  Result<apptypes::Secrets> GenSecrets(std::string_view username,
                                       std::string_view password) override;
  Result<void> RegisterInitialKeyRing(const events::Event& event) override;
  Result<void> FinalizeEvent(events::Event& event) override;
  events::ViewResult<events::Account> FindAccountByHash(BytesView hash) override;
  events::ViewResult<events::AccountKeyRing> FindAccountKeyRingByHash(BytesView hash) override;
  events::ViewResult<events::Channel> FindChannelByHash(BytesView hash) override;
  events::ViewResult<events::ChannelMemberEvent> FindChannelMemberEventByHash(
      BytesView hash) override;
  events::ViewResult<events::ChannelSessionKey> FindChannelSessionKeyByHash(
      BytesView hash) override;
  events::ViewResult<events::Message> FindMessageByHash(BytesView hash,
                                                        BytesView channel_hash) override;
  events::ViewResult<events::Org> FindOrgByHash(BytesView hash) override;
  events::ViewResult<events::OrgMemberEvent> FindOrgMemberEventByHash(BytesView hash) override;
  events::ViewResult<events::Server> FindServerByHash(BytesView hash) override;
  bool IsServer() const override;

 private:
  client_backend::ClientBackend& store_;
};

// Makes the secrets of a new account (the level-2 secret goes into the store's secret
// storage at once) and returns its four events, in this order:
//   1. the built-in server event of `server_address` (hashed, not signed);
//   2. the account (`username`, the 32-byte `client_token`, the wrapped level-2 secret and
//      the authentication public key), below event 1 (hashed, not signed);
//   3. the first key ring (the new key pairs' public keys and the key bundle), below event
//      2, signed with its own signing key through the store;
//   4. the device (`device_name`, `platform`, `os_release`, the public key of
//      `device_key`), below event 2, author event 3, signed with the key ring's key.
// `backend` is a fresh, empty store; afterwards it holds the level-2 secret and the
// registered key ring, but no rows. Errors: "GenSecrets failed: %s", "RegisterInitialKeyRing
// failed: %s" (among the causes: the store holds a key ring already), a signing failure
// ("Finalize failed: %s"). No events then; a level-2 secret stored already stays.
Result<std::vector<events::Event>> BootstrapNewAccount(
    BootstrapBackend& backend, std::string_view username, std::string_view server_address,
    BytesView client_token, std::string_view device_name, std::string_view password,
    std::string_view platform, std::string_view os_release,
    const signkeypair::SignKeyPair& device_key);

// Events 1 to 3 of BootstrapNewAccount for secrets made already (`secrets`, whose level-2
// secret `backend`'s secret storage holds): the server event, the account and its first
// key ring, registered with `backend` and signed through it. For an account made without a
// device (a directory user's account, set up by the organisation's DMA). Errors:
// "RegisterInitialKeyRing failed: %s", "Finalize failed: %s".
Result<std::vector<events::Event>> BootstrapAccountEvents(BootstrapBackend& backend,
                                                          const apptypes::Secrets& secrets,
                                                          std::string_view username,
                                                          std::string_view server_address,
                                                          BytesView client_token);

}  // namespace quor::bootstrap
