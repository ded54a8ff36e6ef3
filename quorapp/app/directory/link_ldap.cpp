// Linking an existing account to its organisation's directory: LinkToLDAP on the user's
// open account hands the directory login and the account's level-2 secret to the DMA
// through the secure exchange and marks the account directory-linked; LinkLDAPAccount, the
// DMA front end's answer, wraps that secret under a new generated password and registers
// the wrapping with the server (link-ldap-account), giving the password to the front end.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/directory/ldap.h"
#include "quorapp/app/local_write.h"
#include "quorapp/app/requests.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/app/secret_names.h"
#include "quorapp/app/wrapped.h"
#include "quorlib/events/bucket.h"
#include "quorlib/kdf/kdf.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/reader.h"

#include <sodium.h>

namespace quor::quorapp {

namespace {

class linkLDAPAccountRequest final : public RemoteRequestOf<util::SecretBytes> {
 public:
  linkLDAPAccountRequest(ReplyChan<util::SecretBytes> reply, apptypes::AccountIdentifier id,
                         std::string token, util::SecretBytes level2)
      : RemoteRequestOf(std::move(reply)),
        accountIdentifier(std::move(id)),
        secureExchangeToken(std::move(token)),
        level2Secret(std::move(level2)) {}
  std::string Name() const override { return "LinkLDAPAccount"; }
  bool LocalRead(const dispatch::DispatcherInternal&) override { return true; }

  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    newPassword = genRandPassword();
    QUOR_TRY_ASSIGN(LinkSecrets secrets,
                    genSecrets(accountIdentifier.Username, newPassword, level2Secret));
    return internal.Transporter->ForegroundTask(
        {}, "POST",
        quorapphttp::ComputeAccountActionHTTPAddress("link-ldap-account",
                                                     {{"key", {secureExchangeToken}}}),
        util::JoinStringToBeSigned({BytesView(secrets.wrappedLevel2Secret),
                                    BytesView(secrets.authPubKey)}));
  }

  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    Reply(LocalWriteReply<util::SecretBytes>(reply, [&]() -> Result<util::SecretBytes> {
      Bytes body;
      if (reply.Body) {
        if (auto read = util::ReadAll(*reply.Body, body); !read) {
          return Fail(Wrapped(read.error(), "LinkLDAPAccount: error reading response body: "));
        }
      }
      Result<events::EventBucket> bucket = events::UnmarshalEventBucket(body, internal.Backend.get());
      if (!bucket) {
        // The server has taken the new wrapping: without the password the front end could
        // not pass it on, so it is returned all the same.
        quorlog::Logf("error: LinkLDAPAccount: reply is not an event list: %s",
                      bucket.error().c_str());
        return newPassword.Clone();
      }
      if (auto stored = internal.Backend->StoreEventBucket(*bucket); !stored) {
        return Fail(Wrapped(stored.error(), "backend.StoreEventBucket failed: "));
      }
      return newPassword.Clone();
    }));
  }

 private:
  struct LinkSecrets {
    Bytes wrappedLevel2Secret;
    Bytes authPubKey;
  };
  // The level-2 secret wrapped under the key derived from (user name, ServiceDomain,
  // password), and the derived authentication public key: what every password proof of
  // the account is checked against.
  static Result<LinkSecrets> genSecrets(std::string_view username,
                                        const util::SecretBytes& password,
                                        const util::SecretBytes& level2) {
    Result<kdf::DerivedKey> derived =
        kdf::NewDerivedKey(username, types::ServiceDomain, password.view());
    if (!derived) return Fail(Wrapped(derived.error(), "kdf.NewDerivedKey failed: "));
    Result<Bytes> wrapped = derived->Encrypt(level2.view());
    if (!wrapped) return Fail(Wrapped(wrapped.error(), "DerivedKey.Encrypt failed: "));
    LinkSecrets out{std::move(*wrapped), derived->AuthPubKey()};
    derived->Clear();
    return out;
  }

  apptypes::AccountIdentifier accountIdentifier;
  std::string secureExchangeToken;
  util::SecretBytes level2Secret;
  util::SecretBytes newPassword;
};

}  // namespace

Result<util::SecretBytes> quorAppImpl::LinkLDAPAccount(const apptypes::AccountIdentifier& id,
                                                       const std::string& secure_exchange_token,
                                                       const util::SecretBytes& level2_secret) {
  // The key is not used: it shows that the exchange happened within the last 60 s.
  if (!ldapSharedKeys_.Get(secure_exchange_token)) {
    return Failf("session '%s' not found", secure_exchange_token.c_str());
  }
  struct Spend {
    SharedKeyCache& cache;
    const std::string& token;
    ~Spend() { cache.Delete(token); }
  } spend{ldapSharedKeys_, secure_exchange_token};
  // Another size would be registered in place of the wrapping of the real secret.
  if (level2_secret.size() != kLevel2SecretSize) {
    return Failf("level-2 secret of %d bytes, expected 32", static_cast<int>(level2_secret.size()));
  }
  return SubmitRemote<linkLDAPAccountRequest>(*this, "LinkLDAPAccount", [&](auto reply) {
    return new linkLDAPAccountRequest(std::move(reply), id, secure_exchange_token,
                                      level2_secret.Clone());
  });
}

Result<void> quorAppImpl::LinkToLDAP(const util::SecretBytes& ldap_password) {
  QUOR_TRY_ASSIGN(auto store, backendFor("LinkToLDAP"));
  const apptypes::AccountIdentifier id = Identifier();
  Result<ExchangedKey> x = performExchangeKeys(*transporter_, id, ldapPublicKeys_);
  if (!x) return Fail(Wrapped(x.error(), "performExchangeKeys failed: "));
  Result<symmetric::SymmetricKey> level2 = store->GetLevel2Secret();
  if (!level2) return Fail(Wrapped(level2.error(), "backend.GetLevel2Secret failed: "));
  const util::SecretBytes raw = level2->Marshall();
  const util::SecretBytes record = CredentialRecord(id, ldap_password, &raw);
  Result<SentCredentials> sent =
      sendCredentials(*transporter_, *x->key, record, x->token, id, ldapPublicKeys_);
  if (!sent) return Fail(Wrapped(sent.error(), "sendLDAPCredentials failed: "));

  Result<std::unique_ptr<client_backend::WriteTx>> tx = store->StartWriteTransaction();
  if (!tx) return Fail(Wrapped(tx.error(), "backend.StartWriteTransaction failed: "));
  Result<void> marked = store->MarkLDAPed(**tx, true);
  Result<void> closed = (*tx)->Close();
  if (!marked) return Fail(Wrapped(marked.error(), "tx.MarkLDAPed failed: "));
  return closed;
}

}  // namespace quor::quorapp
