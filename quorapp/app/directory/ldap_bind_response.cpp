// LDAPBindResponse: the DMA front end's answer to a bind request without a level-2 secret
// (a device of a directory-managed account is being created): the user's level-2 secret,
// sealed with the exchange's shared key, goes to the server (validate-ldap-credentials),
// which hands it to the waiting device. The shared key is used once.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/directory/ldap.h"
#include "quorapp/app/local_write.h"
#include "quorapp/app/requests.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/app/secret_names.h"

namespace quor::quorapp {

namespace {

// The size of every level-2 secret.

class ldapBindResponseRequest final : public RemoteRequestOf<void> {
 public:
  ldapBindResponseRequest(ReplyChan<void> reply, apptypes::AccountIdentifier id, std::string token,
                          Bytes sealed)
      : RemoteRequestOf(std::move(reply)),
        accountIdentifier(std::move(id)),
        secureExchangeToken(std::move(token)),
        encryptedLevel2Secret(std::move(sealed)) {}
  std::string Name() const override { return "LDAPBindResponse"; }
  bool LocalRead(const dispatch::DispatcherInternal&) override { return true; }
  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    return internal.Transporter->ForegroundTask(
        {}, "POST",
        quorapphttp::ComputeAccountActionHTTPAddress("validate-ldap-credentials",
                                                     {{"key", {secureExchangeToken}}}),
        encryptedLevel2Secret);
  }
  void LocalWrite(const dispatch::DispatcherInternal&, apptypes::HTTPResponse reply) override {
    Reply(LocalWriteReply<void>(reply, []() -> Result<void> { return Ok(); }));
  }

 private:
  apptypes::AccountIdentifier accountIdentifier;  // the user's; carried, not sent
  std::string secureExchangeToken;
  Bytes encryptedLevel2Secret;
};

}  // namespace

Result<void> quorAppImpl::LDAPBindResponse(const apptypes::AccountIdentifier& id,
                                           const std::string& secure_exchange_token,
                                           const util::SecretBytes& level2_secret) {
  std::optional<std::shared_ptr<const keypair::SharedKeyArray>> key =
      ldapSharedKeys_.Get(secure_exchange_token);
  if (!key) return Failf("shared key for '%s' not found", secure_exchange_token.c_str());
  // A secret of another size would be stored by the user's new device as its account's
  // secret: refused before anything is spent, so the front end may answer again.
  if (level2_secret.size() != kLevel2SecretSize) {
    return Failf("LDAPBindResponse: level-2 secret of %d bytes, expected 32",
                 static_cast<int>(level2_secret.size()));
  }
  Result<Bytes> sealed = (*key)->Encrypt(level2_secret.view());
  if (!sealed) {
    return Fail(sealed.error().WithText("Error: SharedKeyArray.Encrypt failed: " +
                                        sealed.error().Text()));
  }
  struct Spend {
    SharedKeyCache& cache;
    const std::string& token;
    ~Spend() { cache.Delete(token); }
  } spend{ldapSharedKeys_, secure_exchange_token};
  return SubmitRemote<ldapBindResponseRequest>(*this, "LDAPBindResponse", [&](auto reply) {
    return new ldapBindResponseRequest(std::move(reply), id, secure_exchange_token,
                                       std::move(*sealed));
  });
}

}  // namespace quor::quorapp
