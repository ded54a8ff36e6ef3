/*
 * Joins the seven signed fields by position into one canonical message and signs it under the
 * device context. The order is part of the format: a verifier must rebuild the same bytes.
 */
#include "quorlib/sign/authdevsig/authdevsig.h"

#include "quorlib/types/constants.h"
#include "quorlib/util/canonical.h"

namespace quor::authdevsig {

Result<Bytes> Sign(const types::Signer& pair, BytesView session_token, std::string_view domain,
                   const AuthenticateDeviceData& data) {
  const Bytes message = util::JoinStringToBeSigned({
      session_token,
      domain,
      data.AccountServerHint,
      data.DeviceServerHint,
      data.Username,
      authtoken::View(data.AuthToken),
      data.AuthPubKey,
  });
  return pair.Sign(message, types::DeviceAuthenticationContext);
}

}  // namespace quor::authdevsig
