#pragma once

// The account authentication signature: with it a device proves to the server that it knows
// the account's password (a new device joining with the password, a user-name change).

#include "quorlib/authtoken/authtoken.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/types/encrypter.h"
#include "quorlib/util/bytes.h"

#include <string>
#include <string_view>

namespace quor::authaccsig {

// The data of one account authentication.
struct AuthenticateAccountPubData {
  std::string Username;
  authtoken::AuthToken AuthToken{};
  Bytes AuthPubKey;     // the password-derived public key
  Bytes AuthSignature;  // the result of Sign, filled in by the caller; never signed
};

// The signer's Sign, under AccountAuthenticationContext, of the canonical array of
//   session token | domain | Username | AuthToken (32 bytes) | AuthPubKey
// The signer is the account's derived key, the domain ServiceDomain, the session token the
// one the server issued for the current session. The signer's error is returned unchanged.
// With the 22-character context the signature is 89 bytes.
Result<Bytes> Sign(const types::Signer& signer, BytesView session_token, std::string_view domain,
                   const AuthenticateAccountPubData& data);

}  // namespace quor::authaccsig
