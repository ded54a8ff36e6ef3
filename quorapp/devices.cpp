// GetDevices: the account's device list, asked of the server directly on the caller's task
// with the current session token.

#include "quorapp/app_impl.h"

namespace quor::quorapp {

Result<std::vector<apptypes::DeviceListPubData>> quorAppImpl::GetDevices() {
  std::optional<util::SecretBytes> token = transporter_->GetSessionToken();
  if (!token) return Fail("GetDevices: no session");
  return Fail("GetDevices: not built yet");
}

}  // namespace quor::quorapp
