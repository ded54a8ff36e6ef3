/*
 * Builds the authentication factory for a device from its account store and hands it to the
 * transporter. installDeviceProof performs four store reads in turn, and the first that fails ends
 * it before the transporter is touched. Override values replace the stored user name and device
 * hash in the factory alone. renewDeviceProof runs the same steps for an open account and turns a
 * failure into a log line.
 */
#include "quorapp/app/accounts/device_proof.h"

#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/quorapphttp/transport/authentication_factory.h"
#include "quorapp/app/secret_names.h"
#include "quorapp/app/wrapped.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/hex.h"

#include <utility>

namespace quor::quorapp {

namespace {

// The row with its field names, for the debug line.
std::string Describe(const client_backend::AccountRow& row) {
  // The casts make the arguments match %llu whichever 64-bit integer type the fields use.
  return Sprintf(
      "{Id:%s Parent:%s Email:%s Client_creation_time:%llu Client_token:%s Server_hint:%s "
      "Creation_time:%llu}",
      util::HexLower(row.Id).c_str(), util::HexLower(row.Parent).c_str(), row.Email.c_str(),
      static_cast<unsigned long long>(row.Client_creation_time),
      util::HexLower(row.Client_token).c_str(), util::HexLower(row.Server_hint).c_str(),
      static_cast<unsigned long long>(row.Creation_time));
}

}  // namespace

Result<InstalledDeviceProof> installDeviceProof(transport::Transporter& transporter,
                                                client_backend::ClientBackend& backend,
                                                const char* log_name,
                                                const DeviceProofOverrides& overrides) {
  Result<std::shared_ptr<client_backend::AccountRow>> account = backend.GetLocalAccountRow();
  if (!account) return Fail(Wrapped(account.error(), "backend.GetLocalAccountRow() failed: "));
  quorlog::Logf("debug: %s: localAccountRow = %s", log_name, Describe(**account).c_str());
  Result<client_backend::LocalDeviceAuth> device = backend.GetLocalDeviceAuth();
  if (!device) return Fail(Wrapped(device.error(), "GetLocalDeviceAuth() failed: "));
  Result<util::SecretBytes> sign_key = client_backend::GetSecret(backend, kDeviceSignKey);
  if (!sign_key) return Fail(Wrapped(sign_key.error(), "GetSecret() failed: "));
  // The factory gets this secret along with the sealed signing key, so a store without it cannot
  // give a proof.
  Result<symmetric::SymmetricKey> level2 = backend.GetLevel2Secret();
  if (!level2) return Fail(Wrapped(level2.error(), "GetLevel2Secret failed: "));

  // The factory keeps its own copy of the sealed key; ours is wiped when sign_key goes.
  transporter.SetAuthenticationFactory(transport::CreateAuthenticationFactory(
      (*account)->Server_hint, overrides.username.value_or((*account)->GetUsername()),
      std::move(*level2), device->ServerHint, device->AuthPubKey, Bytes(sign_key->view()),
      (*account)->Id, overrides.deviceHashID.value_or(device->DeviceHashID)));
  // The returned records are the stored ones: with an override for deviceHashID,
  // device.DeviceHashID here still has the old value. The moves come last because the factory's
  // arguments are read from both records.
  return InstalledDeviceProof{std::move(*account), std::move(*device)};
}

void renewDeviceProof(const dispatch::DispatcherInternal& internal, const char* operation,
                      const DeviceProofOverrides& overrides) {
  // The result is dropped on success. As the function returns nothing, a caller learns of a
  // failure only from the log.
  Result<InstalledDeviceProof> installed =
      installDeviceProof(*internal.Transporter, *internal.Backend, operation, overrides);
  if (!installed) {
    quorlog::Logf("error: %s: the device proof was not renewed: %s", operation,
                  installed.error().c_str());
  }
}

}  // namespace quor::quorapp
