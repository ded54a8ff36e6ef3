// GetDevices: the account's device list, asked of the server directly on the caller's task
// with the current session token (not through the dispatcher).

#include "quorapp/app/app_impl.h"
#include "quorapp/quorapphttp/direct.h"

namespace quor::quorapp {

Result<std::vector<apptypes::DeviceListPubData>> quorAppImpl::GetDevices() {
  std::optional<util::SecretBytes> token = transporter_->GetSessionToken();
  if (!token) return Fail("GetDevices: no session");
  return quorapphttp::GetDevices(token->view());
}

}  // namespace quor::quorapp
