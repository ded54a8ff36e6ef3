/*
 * Builds a callable that proves, for one session token at a time, that the device holds its
 * signing key. The stored values are moved once into a shared constant block; each call then opens
 * the key pair, draws a token, fills the data and signs it. The first step that fails ends the
 * call with its wrapped error, and no partly filled data is returned.
 */
#include "quorapp/quorapphttp/transport/authentication_factory.h"

#include <memory>

#include "quorlib/authtoken/authtoken.h"
#include "quorlib/sign/authdevsig/authdevsig.h"
#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/types/constants.h"

namespace quor::transport {

AuthenticationFactory CreateAuthenticationFactory(Bytes account_server_hint, std::string username,
                                                  symmetric::SymmetricKey level2_secret,
                                                  Bytes device_server_hint, Bytes auth_pub_key,
                                                  Bytes encrypted_secret_key, Bytes account_hash_id,
                                                  Bytes device_hash_id) {
  struct Kept {
    Bytes account_server_hint;
    std::string username;
    symmetric::SymmetricKey level2_secret;
    Bytes device_server_hint;
    Bytes auth_pub_key;
    Bytes encrypted_secret_key;
    Bytes account_hash_id;
    Bytes device_hash_id;
  };
  // Copies of the returned callable share this one block, which lives until the last copy is gone.
  // Being const, it is only read by the calls.
  auto kept = std::make_shared<const Kept>(Kept{
      std::move(account_server_hint), std::move(username), std::move(level2_secret),
      std::move(device_server_hint), std::move(auth_pub_key), std::move(encrypted_secret_key),
      std::move(account_hash_id), std::move(device_hash_id)});
  return [kept](BytesView session_token) -> Result<authdevsig::AuthenticateDeviceData> {
    QUOR_TRY_ASSIGN_WRAP(signkeypair::SignKeyPair pair, "signkeypair.Import",
                         signkeypair::Import(kept->level2_secret, kept->auth_pub_key,
                                             kept->encrypted_secret_key));
    QUOR_TRY_ASSIGN_WRAP(authtoken::AuthToken auth_token, "authtoken.New()", authtoken::New());
    authdevsig::AuthenticateDeviceData data;
    data.AccountServerHint = kept->account_server_hint;
    data.DeviceServerHint = kept->device_server_hint;
    data.Username = kept->username;
    data.AuthToken = auth_token;
    data.AuthPubKey = Bytes(pair.Pk());
    // Sign receives `data` as it stands here: hints, user name, token and public key are filled
    // in, the two hash ids are not yet set. Keep this order, since moving an assignment across
    // this line changes what Sign is given.
    QUOR_TRY_ASSIGN_WRAP(data.AuthSignature, "SignAuthenticateDeviceData",
                         authdevsig::Sign(pair, session_token, types::ServiceDomain, data));
    data.AccountHashID = kept->account_hash_id;
    data.DeviceHashID = kept->device_hash_id;
    return data;
  };
}

}  // namespace quor::transport
