#pragma once

// The device proof of an account's sessions, made from the account's stored keys.

#include <string>

#include "quorapp/quorapphttp/transport/session_manager.h"
#include "quorlib/symmetric/symmetric.h"
#include "quorlib/util/bytes.h"

namespace quor::transport {

// A factory that keeps these values and, for a session token, opens the device's signing
// key pair (`auth_pub_key`, `encrypted_secret_key` sealed under `level2_secret`), draws a
// fresh AuthToken and signs the proof of the token under the service domain. Its errors:
// "signkeypair.Import failed: %s", "authtoken.New() failed: %s",
// "SignAuthenticateDeviceData failed: %s". The factory may be called from several threads
// at once; the opened secret key lives only during one call.
AuthenticationFactory CreateAuthenticationFactory(Bytes account_server_hint, std::string username,
                                                  symmetric::SymmetricKey level2_secret,
                                                  Bytes device_server_hint, Bytes auth_pub_key,
                                                  Bytes encrypted_secret_key, Bytes account_hash_id,
                                                  Bytes device_hash_id);

}  // namespace quor::transport
