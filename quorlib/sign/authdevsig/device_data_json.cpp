/*
 * Builds the request object in insertion order, with byte fields as base64, and turns library
 * exceptions into an error Result.
 */
#include "quorlib/sign/authdevsig/authdevsig.h"
#include "quorlib/util/idtext.h"

#include <nlohmann/json.hpp>

namespace quor::authdevsig {

Result<std::string> MarshalJSON(const AuthenticateDeviceData& data) {
  try {
    nlohmann::ordered_json j;
    j["account_server_hint"] = util::Base64Std(data.AccountServerHint);
    j["device_server_hint"] = util::Base64Std(data.DeviceServerHint);
    j["username"] = data.Username;
    j["auth_token"] = util::Base64Std(authtoken::View(data.AuthToken));
    j["auth_pub_key"] = util::Base64Std(data.AuthPubKey);
    j["auth_signature"] = util::Base64Std(data.AuthSignature);
    // With the default strict handler, dump would throw on a user name that is not valid UTF-8.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Failf("json.Marshal failed: %s", e.what());
  }
}

}  // namespace quor::authdevsig
