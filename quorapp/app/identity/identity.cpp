// The identity getters: read the open account's store on the caller's task and never fail
// (a failure is logged and gives an empty value). Before an account is open they give
// their empty values.

#include "quorapp/app/app_impl.h"
#include "quorlib/quorlog/log.h"

namespace quor::quorapp {

namespace {

// Shared by KeyRingFingerprint and KeyRingPubID, which therefore give the same bytes: the id of
// the own key ring's row.
Bytes KeyRingID(const std::shared_ptr<client_backend::ClientBackend>& backend) {
  Result<std::shared_ptr<client_backend::AccountKeyRingRow>> key_ring = backend->MyKeyRingRow();
  if (!key_ring) {
    quorlog::Logf("error: Error getting keyring: %s", key_ring.error().c_str());
    return {};
  }
  return (*key_ring)->Id;
}

}  // namespace

// An empty result can mean that no account is open or that the store failed; only the second is
// logged here. The getters below follow the same pattern.
Bytes quorAppImpl::AccountPubID() {
  auto backend = backendFor("AccountPubID");
  if (!backend) return {};
  Result<std::shared_ptr<client_backend::AccountRow>> account = (*backend)->GetLocalAccountRow();
  if (!account) {
    quorlog::Logf("error: Error getting local account: %s", account.error().c_str());
    return {};
  }
  return (*account)->Id;
}

Bytes quorAppImpl::DevicePubID() {
  auto backend = backendFor("DevicePubID");
  if (!backend) return {};
  Result<Bytes> device = (*backend)->GetLocalDeviceID();
  if (!device) {
    quorlog::Logf("error: Error getting local device: %s", device.error().c_str());
    return {};
  }
  return *device;
}

// Goes through three lookups: the local account row for its id, the account row with that id, and
// that row's parent, the server. A failure at any step gives an identifier with both parts empty,
// never a user name without its host name.
apptypes::AccountIdentifier quorAppImpl::Identifier() {
  auto backend = backendFor("Identifier");
  if (!backend) return {};
  Result<std::shared_ptr<client_backend::AccountRow>> local = (*backend)->GetLocalAccountRow();
  if (!local) {
    quorlog::Logf("error: Error getting local account: %s", local.error().c_str());
    return {};
  }
  // The local row serves only for its id; the user name and the server come from the row found
  // here.
  Result<std::shared_ptr<client_backend::AccountRow>> account =
      (*backend)->FindAccountRowByHash((*local)->Id);
  if (!account) {
    quorlog::Logf("error: Error getting account: %s", account.error().c_str());
    return {};
  }
  Result<std::shared_ptr<client_backend::ServerRow>> server = (*backend)->ParentRow(**account);
  if (!server) {
    quorlog::Logf("error: Error getting server: %s", server.error().c_str());
    return {};
  }
  return {(*account)->GetUsername(), (*server)->GetHostname()};
}

Bytes quorAppImpl::KeyRingFingerprint() {
  auto backend = backendFor("KeyRingFingerprint");
  if (!backend) return {};
  return KeyRingID(*backend);
}

Bytes quorAppImpl::KeyRingPubID() {
  auto backend = backendFor("KeyRingPubID");
  if (!backend) return {};
  return KeyRingID(*backend);
}

// False covers three cases: the store says the account is not linked, the store could not be read,
// or no account is open. A caller cannot tell them apart from the result.
bool quorAppImpl::LDAPed() {
  auto backend = backendFor("LDAPed");
  if (!backend) return false;
  Result<bool> linked = (*backend)->GetLDAPed();
  if (!linked) {
    quorlog::Logf("error: backend.GetLDAPed failed: %s", linked.error().c_str());
    return false;
  }
  return *linked;
}

}  // namespace quor::quorapp
