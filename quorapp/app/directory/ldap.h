#pragma once

// The directory (LDAP) side of the application object: the generated credentials of
// directory-management account (DMA) creation, the DMA key rings a user's device trusts
// per mail domain, and the two halves of the secure exchange that carries a user's
// directory credentials to the DMA sealed, so that the server relays them unread.
//
// The user's device runs performExchangeKeys and then sendCredentials on the task of its
// operation; the DMA runs secureExchangeHandler, a task started and stopped with the long
// poll, which takes each secure-exchange part the poll hands over. Both ends derive one
// 32-byte key per exchange (DeriveSharedKey with the server's exchange token as salt); the
// DMA keeps it for 60 seconds under the token, for its front end's answer.
//
// Exchange tokens name live exchanges of directory credentials: log lines write them as
// "[redacted]". Shared keys, passwords and level-2 secrets are never logged.
//
// Files: dm_account.cpp (CreateLocalDMAccount, genDMAUsername, genRandPassword),
// ldap_public_key.cpp (FetchLDAPPublicKey, UntrustLDAPPublicKey and their helpers),
// secure_exchange.cpp (both halves of the exchange), ldap_bind_response.cpp,
// console_links.cpp (GetSetupLDAPLink, GetDomainClaimLink).

#include "quorapp/app/expiring_cache.h"
#include "quorapp/client_backend/txmanager/notify_info.h"
#include "quorapp/quorapphttp/transport/transporter.h"
#include "quorapp/types/account_identifier.h"
#include "quorapp/types/http_response.h"
#include "quorlib/chan/handover.h"
#include "quorlib/events/event.h"
#include "quorlib/events/secure_exchange.h"
#include "quorlib/keypair/shared_key.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quor::client_backend {
class ClientBackend;
}  // namespace quor::client_backend

namespace quor::quorapp {

// The DMA key rings a device trusts, by mail domain (no expiry), and the shared keys of
// the exchanges a DMA has answered, by exchange token (60 s).
using DMAKeyCache = ExpiringCache<events::Event>;
using SharedKeyCache = ExpiringCache<std::shared_ptr<const keypair::SharedKeyArray>>;

// The text log lines write in place of an exchange token.
inline constexpr std::string_view kRedacted = "[redacted]";

// ---- generated credentials (dm_account.cpp) ----

// 32 characters of standard base32 (A-Z, 2-7) of 20 bytes from the system's random source.
// The source cannot fail, so neither can this.
util::SecretBytes genRandPassword();
// "DMA" followed by the first 10 characters of a fresh generated password.
std::string genDMAUsername();

// ---- DMA key rings (ldap_public_key.cpp) ----

// The text after the first "@" of the identifier's user name, or "Account identifier is not
// an email".
Result<std::string> getDomain(const apptypes::AccountIdentifier& id);

struct DMAKey {
  Bytes publicKey;    // the key ring's box public key
  Bytes fingerprint;  // the key ring event's hash
};
// The cached DMA key ring of the identifier's domain: "getDomain failed: %s", "DMA public
// key not found".
Result<DMAKey> getDMAKeyAndFingerprint(const apptypes::AccountIdentifier& id, DMAKeyCache& cache);

// The key ring a fetch-ldap-public-key reply of status 200 names, checked against
// `fingerprint` (see FetchLDAPPublicKey). Does not close the body.
Result<events::Event> fetchLDAPPublicKeyOK(apptypes::HTTPResponse& reply, BytesView fingerprint);

// ---- the user's half of the secure exchange (secure_exchange.cpp) ----

struct ExchangedKey {
  std::shared_ptr<const keypair::SharedKeyArray> key;
  std::string token;  // the server's exchange token
};
// The key exchange with the DMA of the identifier's domain (start-exchange-keys).
Result<ExchangedKey> performExchangeKeys(transport::Transporter& transporter,
                                         const apptypes::AccountIdentifier& id,
                                         DMAKeyCache& cache);

struct SentCredentials {
  std::string ldapSessionToken;  // the first "Ldap-Session-Token" value, or empty
  Bytes body;                    // the reply body
};
// The credential record sealed with the exchange's key and posted
// (send-ldap-credentials); the reply once the DMA has answered. The record is a canonical
// array [server address, user name, directory password(, level-2 secret)].
Result<SentCredentials> sendCredentials(transport::Transporter& transporter,
                                        const keypair::SharedKeyArray& key,
                                        const util::SecretBytes& record, const std::string& token,
                                        const apptypes::AccountIdentifier& id, DMAKeyCache& cache);

// The credential record of an exchange: [ServerURI, Username, password] and, when
// `level2_secret` is given, its bytes as a fourth part.
util::SecretBytes CredentialRecord(const apptypes::AccountIdentifier& id,
                                   const util::SecretBytes& password,
                                   const util::SecretBytes* level2_secret);

// ---- the DMA's half (secure_exchange.cpp) ----

// The exchange token of a secure-exchange part's Key: the text before its first ":", or
// the whole Key.
std::string ExchangeToken(std::string_view key);

// What the handler works with; every pointer outlives the task.
struct SecureExchangeInputs {
  std::stop_token halt;
  std::stop_token pause;
  std::shared_ptr<client_backend::NotificationQueue> notify;
  transport::Transporter* transporter = nullptr;
  std::shared_ptr<client_backend::ClientBackend> backend;
  SharedKeyCache* sharedKeys = nullptr;
  std::shared_ptr<Handover<events::EventPartSecureExchange>> exchanges;
};

// The task: takes each part handed over and processes it to its end, until the halt or
// pause signal closes or the hand-over is closed. Errors are logged and dropped.
void secureExchangeHandler(const SecureExchangeInputs& in);
// One part: "ExchangeKeys" runs exchangeKeys, "LDAPCredentials" validateLDAPCredentials,
// any other type gives "Unhandled EventPartSecureExchange type %s".
Result<void> processSecureExchangeEvent(const SecureExchangeInputs& in,
                                        const events::EventPartSecureExchange& part);
// Opens the user's fresh public key, answers with a fresh one of the DMA's
// (respond-exchange) and caches the derived key under the token.
Result<void> exchangeKeys(client_backend::ClientBackend& store, transport::Transporter& transporter,
                          SharedKeyCache& cache, std::string_view key, BytesView blob);
// Opens a credential record with the exchange's key and hands the front end a bind
// request on `notify`.
Result<void> validateLDAPCredentials(client_backend::NotificationQueue& notify,
                                     SharedKeyCache& cache, std::string_view key, BytesView blob,
                                     std::stop_token stop = {});

}  // namespace quor::quorapp
