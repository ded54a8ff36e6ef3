#pragma once

// The device authentication signature: with it a device authenticates each server session,
// signing with its own device key pair. Also the JSON body of the authentication request.

#include "quorlib/authtoken/authtoken.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/types/encrypter.h"
#include "quorlib/util/bytes.h"

#include <string>
#include <string_view>

namespace quor::authdevsig {

// The body of a device authentication request. JSON keys in the comments; byte fields are
// standard base64 with padding. The two hash ids are never written and never signed.
struct AuthenticateDeviceData {
  Bytes AccountServerHint;              // "account_server_hint"
  Bytes DeviceServerHint;               // "device_server_hint"
  std::string Username;                 // "username"
  authtoken::AuthToken AuthToken{};     // "auth_token"
  Bytes AuthPubKey;                     // "auth_pub_key": the device's Ed25519 public key
  Bytes AuthSignature;                  // "auth_signature": the result of Sign
  Bytes AccountHashID;                  // never written
  Bytes DeviceHashID;                   // never written
};

// The signer's Sign, under DeviceAuthenticationContext, of the canonical array of
//   session token | domain | AccountServerHint | DeviceServerHint | Username | AuthToken |
//   AuthPubKey
// The signer is the device's authentication key pair, the domain ServiceDomain, the session
// token that of the session being authenticated. The signer's error is returned unchanged.
// With the 21-character context the signature is 88 bytes.
Result<Bytes> Sign(const types::Signer& pair, BytesView session_token, std::string_view domain,
                   const AuthenticateDeviceData& data);

// The JSON object of the six written fields, in the order above. Text that is not valid
// UTF-8 is written with U+FFFD in place of the bad bytes. Errors: "json.Marshal failed: %s".
Result<std::string> MarshalJSON(const AuthenticateDeviceData& data);

}  // namespace quor::authdevsig
