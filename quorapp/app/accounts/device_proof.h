#pragma once

// The device proof of an open account: the authentication factory that the transporter's
// session loop uses on every new server session, made from what the account's store holds.
// Account start-up installs it; the operations that change what the proof names (the
// device's id, the user name) install a new one once the server has taken the change, so
// that the next session renewal proves the device as the server now knows it.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/dispatch/dispatcher_internal.h"
#include "quorapp/quorapphttp/transport/transporter.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <memory>
#include <optional>
#include <string>

namespace quor::quorapp {

// Values the server has taken before the store holds them (a local write that failed after
// the server's 200): they take the place of the stored ones.
struct DeviceProofOverrides {
  std::optional<std::string> username;
  std::optional<Bytes> deviceHashID;
};

// What installDeviceProof read of the store.
struct InstalledDeviceProof {
  std::shared_ptr<client_backend::AccountRow> account;
  client_backend::LocalDeviceAuth device;
};

// Reads the local account row (logged at debug level as "<log_name>: localAccountRow =
// {...}"), the device's authentication record, the sealed device signing key and the
// level-2 secret of `backend`, builds the factory (CreateAuthenticationFactory) and
// installs it on `transporter`; the next authentication uses it, the current session stays
// as it is. Errors, with nothing installed: "backend.GetLocalAccountRow() failed: %s",
// "GetLocalDeviceAuth() failed: %s", "GetSecret() failed: %s", "GetLevel2Secret failed: %s".
Result<InstalledDeviceProof> installDeviceProof(transport::Transporter& transporter,
                                                client_backend::ClientBackend& backend,
                                                const char* log_name,
                                                const DeviceProofOverrides& overrides = {});

// installDeviceProof on the transporter and store of `internal`, after `operation` has
// changed at the server what the proof names. A failure is logged ("error: %s: the device
// proof was not renewed: %s") and the previous proof stays; the next start-up of the
// account makes it afresh from the store.
void renewDeviceProof(const dispatch::DispatcherInternal& internal, const char* operation,
                      const DeviceProofOverrides& overrides);

}  // namespace quor::quorapp
