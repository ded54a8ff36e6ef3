/*
 * Lays the account fields out as one canonical message and passes it to the signer under a context
 * fixed here, so a device authentication signature cannot stand in for this one.
 */
#include "quorlib/sign/authaccsig/authaccsig.h"

#include "quorlib/types/constants.h"
#include "quorlib/util/canonical.h"

namespace quor::authaccsig {

Result<Bytes> Sign(const types::Signer& signer, BytesView session_token, std::string_view domain,
                   const AuthenticateAccountPubData& data) {
  const Bytes message = util::JoinStringToBeSigned({
      session_token,
      domain,
      data.Username,
      authtoken::View(data.AuthToken),
      data.AuthPubKey,
  });
  return signer.Sign(message, types::AccountAuthenticationContext);
}

}  // namespace quor::authaccsig
