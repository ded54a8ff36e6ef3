// The established device's side of device-to-device provisioning (StartD2DRendezvous,
// ProvisionNewDevice) and the cancelling of either side's wait (CancelRendezvous).

#include "quorapp/app/accounts/d2d.h"
#include "quorapp/app/app_impl.h"
#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/quorapphttp/direct.h"
#include "quorapp/app/secret_names.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"

#include <sodium.h>

namespace quor::quorapp {

namespace {

}  // namespace

// Lets an established device hand its account to a new one through a rendezvous known by a random
// id. StartD2DRendezvous installs the rendezvous and returns that id; ProvisionNewDevice, which
// needs it installed, swaps public keys with the new device and posts the account payload
// encrypted for the key it received. The current rendezvous is shared state under d2d_.mu, and
// closing its cancelChan ends a wait on it.
Result<Bytes> quorAppImpl::StartD2DRendezvous() {
  QUOR_TRY(backendFor("StartD2DRendezvous"));
  Bytes id(kRendezvousIDSize, '\0');
  randombytes_buf(id.data(), id.size());  // cannot fail
  Result<std::shared_ptr<Rendezvous>> prepared = d2d::prepareForD2DRendezvous(id);
  if (!prepared) {
    quorlog::Logf("Error: prepareForD2DRendezvous failed: %s", prepared.error().c_str());
    return Fail(prepared.error());
  }
  installRendezvous(*prepared);
  return id;
}

void quorAppImpl::installRendezvous(std::shared_ptr<Rendezvous> r) {
  std::lock_guard lock(d2d_.mu);
  // A call still waiting on the rendezvous this one replaces ends with "Cancelled".
  if (d2d_.current) d2d_.current->cancelChan->Close();
  d2d_.current = std::move(r);
}

// Compares by identity, so a call that finishes late ends only the rendezvous it worked with and
// leaves a newer one in place.
void quorAppImpl::endRendezvous(const std::shared_ptr<Rendezvous>& r) {
  std::lock_guard lock(d2d_.mu);
  if (d2d_.current != r) return;  // cancelled or replaced meanwhile
  d2d_.current->cancelChan->Close();
  d2d_.current.reset();
}

void quorAppImpl::CancelRendezvous() {
  std::lock_guard lock(d2d_.mu);
  // Also the case after a finished or already cancelled rendezvous, since both leave `current`
  // empty; a second cancel only logs.
  if (!d2d_.current) {
    quorlog::Logf("warn: Cancelling before starting rendezvous");
    return;
  }
  d2d_.current->cancelChan->Close();
  d2d_.current.reset();
}

// Collects from the store and the object's identifier what the new device needs to join the
// account. The first part that cannot be read fails the whole payload, so a partial one is never
// marshalled.
Result<util::SecretBytes> quorAppImpl::generatePayload(client_backend::ClientBackend& store) {
  D2DPayload p;
  QUOR_TRY_ASSIGN(symmetric::SymmetricKey level2, store.GetLevel2Secret());
  p.Level2Secret = level2.Marshall();
  QUOR_TRY_ASSIGN(std::shared_ptr<client_backend::AccountRow> account, store.GetLocalAccountRow());
  p.AccountHashID = account->Id;
  p.AccountHint = account->Server_hint;
  p.ServerHashID = account->Parent;
  QUOR_TRY_ASSIGN(client_backend::LocalDeviceAuth device, store.GetLocalDeviceAuth());
  p.EstablishedDeviceHashID = device.DeviceHashID;
  p.EstablishedDeviceHint = device.ServerHint;
  p.EstablishedDeviceAuthPubKey = device.AuthPubKey;
  Result<util::SecretBytes> sealed = client_backend::GetSecret(store, kDeviceSignKey);
  if (!sealed) return Fail(sealed.error().Wrap("GetSecret()"));
  p.EstablishedDeviceEncryptedSecretKey = Bytes(sealed->view());
  const apptypes::AccountIdentifier id = Identifier();
  p.Username = id.Username;
  p.ServerURI = id.ServerURI;
  return d2d::MarshalPayload(p);
}

Result<void> quorAppImpl::ProvisionNewDevice() {
  QUOR_TRY_ASSIGN(std::shared_ptr<client_backend::ClientBackend> store,
                  backendFor("ProvisionNewDevice"));
  std::shared_ptr<Rendezvous> r;
  {
    // Only the pointer is copied under the lock. Holding the lock through the wait in getPk would
    // block CancelRendezvous, which needs it to end that wait; the copy also keeps the rendezvous
    // alive if `current` is reset meanwhile.
    std::lock_guard lock(d2d_.mu);
    r = d2d_.current;
  }
  if (!r) return Fail("ProvisionNewDevice failed: no rendezvous started");
  QUOR_TRY(d2d::postPk(*r, kSlotEstablished));
  // Waits for the new device's key, so the account secrets are not gathered until one has arrived.
  QUOR_TRY_ASSIGN(Bytes other_pk, d2d::getPk(*r, kSlotNew, *clock_, HaltToken()));

  // A lambda, so that a failing QUOR_TRY inside it returns to this method and endRendezvous still
  // runs, whether or not the payload was posted.
  auto push = [&]() -> Result<void> {
    QUOR_TRY_ASSIGN(util::SecretBytes payload, generatePayload(*store));
    QUOR_TRY_ASSIGN(Bytes boxed, r->dhKeyPair.EncryptForPublicKey(payload.view(), other_pk));
    return quorapphttp::PostRendezvous(d2d::getHashedRendezvousID(r->id, kSlotPayload),
                                       util::Base64Std(boxed));
  };
  Result<void> pushed = push();
  endRendezvous(r);
  return pushed;
}

}  // namespace quor::quorapp
