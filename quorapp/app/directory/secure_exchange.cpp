// The secure exchange of directory credentials: the user's half (performExchangeKeys,
// sendCredentials) and the DMA's half (secureExchangeHandler and the steps it runs). See
// ldap.h.

#include "quorapp/app/directory/ldap.h"
#include "quorapp/app/local_write.h"
#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/build_identifier.h"
#include "quorapp/quorapphttp/direct.h"
#include "quorapp/quorapphttp/reply_error.h"
#include "quorapp/app/wrapped.h"
#include "quorlib/keypair/keypair.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"

#include <sodium.h>

namespace quor::quorapp {

namespace {

// Two ends agree on a shared key by trading sealed public keys through the server, then use that
// key to pass one credential record. On the user's side, performExchangeKeys yields the key and a
// token, and sendCredentials needs both from the same exchange. On the DMA's side,
// secureExchangeHandler takes events one at a time: an ExchangeKeys event leaves a key in the
// shared cache under the token, and a later LDAPCredentials event finds it there, so the first
// must have succeeded before the second. The decrypted login then leaves as a bind request on the
// notification queue.
constexpr const char* kHandler = "secureExchangeHandler";

// The first value of header `name`, or empty.
std::string FirstHeader(const apptypes::HTTPResponse& reply, std::string_view name) {
  auto it = reply.Headers.find(name);
  if (it == reply.Headers.end() || it->second.empty()) return {};
  return it->second.front();
}

// The whole body; "<who>: error reading response body: %s".
Result<Bytes> ReadBody(apptypes::HTTPResponse& reply, std::string_view who) {
  Bytes body;
  // A reply without a body counts as an empty one, not as a failure.
  if (!reply.Body) return body;
  if (auto read = util::ReadAll(*reply.Body, body); !read) {
    return Fail(Wrapped(read.error(), std::string(who) + ": error reading response body: "));
  }
  return body;
}

// The error of a reply other than 200: ProcessError for 400, else "not implemented %s".
Error NotOK(const apptypes::HTTPResponse& reply) {
  if (reply.StatusCode == 400) return quorapphttp::ProcessError(reply);
  return Error::New("not implemented " + reply.String());
}

// `text` with every occurrence of `token` written as "[redacted]".
std::string Redact(std::string text, std::string_view token) {
  // An empty token would match at each position, and the loop below would insert the marker
  // without end.
  if (token.empty()) return text;
  // The search resumes after the marker just written. With the token "red", starting again at the
  // same place would find the "red" inside "[redacted]" and never finish.
  for (size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + kRedacted.size())) {
    text.replace(at, token.size(), kRedacted);
  }
  return text;
}

}  // namespace

// ---- user side ----

util::SecretBytes CredentialRecord(const apptypes::AccountIdentifier& id,
                                   const util::SecretBytes& password,
                                   const util::SecretBytes* level2_secret) {
  // The order is the contract with validateLDAPCredentials, which reads the parts by index: server
  // address, user name, password and, only when linking, the level-2 secret. The number of parts,
  // 3 or 4, is what tells the two cases apart.
  std::vector<BytesView> parts{id.ServerURI, id.Username, password.view()};
  if (level2_secret != nullptr) parts.push_back(level2_secret->view());
  Bytes joined = util::JoinStringToBeSigned(std::span<const BytesView>(parts));
  util::SecretBytes out(joined);
  // The joined buffer holds the password in plain form, and freeing it would not erase the bytes.
  sodium_memzero(joined.data(), joined.size());
  return out;
}

// The fresh public key travels sealed to the DMA's public key, and the answer comes back sealed to
// the fresh one. The shared key is then derived from the fresh pair, the peer's public key and the
// token, the same three kinds of input that exchangeKeys uses at the other end.
Result<ExchangedKey> performExchangeKeys(transport::Transporter& transporter,
                                         const apptypes::AccountIdentifier& id,
                                         DMAKeyCache& cache) {
  Result<DMAKey> dma = getDMAKeyAndFingerprint(id, cache);
  if (!dma) return Fail(Wrapped(dma.error(), "getDMAKeyAndFingerprint failed: "));
  Result<keypair::KeyPair> fresh = keypair::New();
  if (!fresh) return Fail(Wrapped(fresh.error(), "keypair.New failed: "));
  Result<Bytes> sealed = fresh->SealPublicKey(dma->publicKey);
  if (!sealed) return Fail(Wrapped(sealed.error(), "KeyPair.SealPublicKey failed: "));

  const std::string uri = quorapphttp::ComputeAccountActionHTTPAddress(
      "start-exchange-keys",
      {{"fingerprint", {util::Base64Std(dma->fingerprint)}}, {"username", {id.Username}}});
  transport::TaskResult sent = transporter.ForegroundTask({}, "POST", uri, std::move(*sealed));
  if (!sent) return Fail(Wrapped(sent.error(), "APIStartExchangeKeys failed: "));
  apptypes::HTTPResponse& reply = *sent;
  // Closes the body on each return below, the error paths included. It is declared after the reply
  // it refers to, so it is destroyed first.
  struct Closer {
    apptypes::HTTPResponse& r;
    ~Closer() { CloseBody(r); }
  } closer{reply};
  if (reply.StatusCode != 200) return Fail(NotOK(reply));

  QUOR_TRY_ASSIGN(Bytes body, ReadBody(reply, "performExchangeKeys"));
  Result<Bytes> peer = fresh->OpenSealedMessage(body);
  if (!peer) return Fail(Wrapped(peer.error(), "KeyPair.OpenSealedMessage failed: "));
  std::string token = FirstHeader(reply, "Session-Exchange-Token");
  // Without the token there is neither an input for the key derivation nor a name under which to
  // send the credentials later.
  if (token.empty()) return Fail("'Session-Exchange-Token' header not found");
  Result<keypair::SharedKeyArray> key = quorapphttp::DeriveSharedKey(*fresh, *peer, token);
  if (!key) return Fail(key.error());
  return ExchangedKey{std::make_shared<const keypair::SharedKeyArray>(std::move(*key)),
                      std::move(token)};
}

Result<SentCredentials> sendCredentials(transport::Transporter& transporter,
                                        const keypair::SharedKeyArray& key,
                                        const util::SecretBytes& record, const std::string& token,
                                        const apptypes::AccountIdentifier& id, DMAKeyCache& cache) {
  Result<DMAKey> dma = getDMAKeyAndFingerprint(id, cache);
  if (!dma) return Fail(Wrapped(dma.error(), "getDMAKeyAndFingerprint failed: "));
  // The record is encrypted with the exchanged key; the DMA key looked up above only supplies the
  // fingerprint for the address.
  Result<Bytes> sealed = key.Encrypt(record.view());
  if (!sealed) return Fail(Wrapped(sealed.error(), "SharedKeyArray.Encrypt failed: "));

  const std::string uri = quorapphttp::ComputeAccountActionHTTPAddress(
      "send-ldap-credentials",
      {{"fingerprint", {util::Base64Std(dma->fingerprint)}}, {"key", {token}}});
  transport::TaskResult sent =
      transporter.ForegroundTask({{"Build-Identifier", quorapphttp::BuildIdentifier()}}, "POST",
                                 uri, std::move(*sealed));
  if (!sent) return Fail(Wrapped(sent.error(), "APISendLDAPCredentials failed: "));
  apptypes::HTTPResponse& reply = *sent;
  struct Closer {
    apptypes::HTTPResponse& r;
    ~Closer() { CloseBody(r); }
  } closer{reply};
  if (reply.StatusCode != 200) return Fail(NotOK(reply));
  QUOR_TRY_ASSIGN(Bytes body, ReadBody(reply, "sendCredentials"));
  // A missing Ldap-Session-Token header is not an error here: the caller gets an empty token.
  return SentCredentials{FirstHeader(reply, "Ldap-Session-Token"), std::move(body)};
}

// ---- DMA side ----

std::string ExchangeToken(std::string_view key) {
  // For "abc:1" the token is "abc". Without a colon, find gives npos and substr keeps the whole
  // key.
  return std::string(key.substr(0, key.find(':')));
}

Result<void> exchangeKeys(client_backend::ClientBackend& store, transport::Transporter& transporter,
                          SharedKeyCache& cache, std::string_view key, BytesView blob) {
  auto ring = store.MyKeyRingRow();
  if (!ring) return Fail(Wrapped(ring.error(), "ClientBackend.MyKeyRingRow failed: "));
  // The user sealed the blob to the DMA's lasting public key, so the account's own key pair opens
  // it; the fresh pair made below serves this exchange alone.
  Result<keypair::KeyPair> own = client_backend::KeyPair(store, **ring);
  if (!own) return Fail(Wrapped(own.error(), "AccountKeyRingRow.KeyPair failed: "));
  Result<Bytes> peer = own->OpenSealedMessage(blob);
  if (!peer) return Fail(Wrapped(peer.error(), "KeyPair.OpenSealedMessage failed: "));
  Result<keypair::KeyPair> fresh = keypair::New();
  if (!fresh) return Fail(Wrapped(fresh.error(), "KeyPair.New failed: "));
  Result<Bytes> sealed = fresh->SealPublicKey(*peer);
  if (!sealed) return Fail(Wrapped(sealed.error(), "KeyPair.SealPublicKey failed: "));

  const std::string token = ExchangeToken(key);
  const std::string uri =
      quorapphttp::ComputeAccountActionHTTPAddress("respond-exchange", {{"key", {token}}});
  transport::TaskResult sent = transporter.ForegroundTask({}, "POST", uri, std::move(*sealed));
  if (!sent) return Fail(Wrapped(sent.error(), "transporter.ForegroundTask failed: "));
  // The body is not read on either path, so it is closed before the status is checked.
  CloseBody(*sent);
  if (sent->StatusCode != 200) {
    // "respond-exchange failed: 400 Bad Request(400)": the status line, not the server's text.
    return Failf("%s failed: %s(%d)", "respond-exchange", sent->Status.c_str(), sent->StatusCode);
  }
  Result<keypair::SharedKeyArray> shared = quorapphttp::DeriveSharedKey(*fresh, *peer, token);
  if (!shared) return Fail(shared.error());
  quorlog::Logf("setting shared key '%.*s'", static_cast<int>(kRedacted.size()), kRedacted.data());
  // The key is stored only after the server has accepted the answer, so a failed exchange leaves
  // no new entry behind.
  cache.Set(token, std::make_shared<const keypair::SharedKeyArray>(std::move(*shared)));
  return {};
}

Result<void> validateLDAPCredentials(client_backend::NotificationQueue& notify,
                                     SharedKeyCache& cache, std::string_view key, BytesView blob,
                                     std::stop_token stop) {
  const std::string token = ExchangeToken(key);
  // The lookup leaves the entry in place, because LinkLDAPAccount later requires the same token to
  // be in the cache and deletes it itself.
  std::optional<std::shared_ptr<const keypair::SharedKeyArray>> shared = cache.Get(token);
  if (!shared) return Failf("shared key for '%s' not found", token.c_str());
  Result<Bytes> opened = (*shared)->Decrypt(blob);
  if (!opened) return Fail(Wrapped(opened.error(), "SharedKeyArray.Decrypt failed: "));
  util::SecretBytes record(*opened);
  sodium_memzero(opened->data(), opened->size());

  auto parts = util::SplitStringToBeSigned(record.view());
  if (!parts || (parts->size() != 3 && parts->size() != 4)) {
    return Fail("invalid LDAP credentials marshal format");
  }
  // Many directories treat a bind with a name and an empty password as an unauthenticated bind
  // that can succeed, so an empty password must not go on as a login to be tested.
  if ((*parts)[1].empty() || (*parts)[2].empty()) return Fail("invalid LDAP credentials");
  client_backend::LDAPBindRequestEvent request;
  request.Username = std::string((*parts)[1]);
  request.Password = std::make_shared<const util::SecretBytes>((*parts)[2]);
  request.SecureExchangeToken = token;
  if (parts->size() == 4) {
    // The secret goes on as Base64 text: 32 raw bytes become 44 characters. LinkLDAPAccount checks
    // for 32 bytes, so the text has to be decoded before it is passed there.
    std::string text = util::Base64Std((*parts)[3]);
    request.Level2Secret = std::make_shared<const util::SecretBytes>(text);
    sodium_memzero(text.data(), text.size());
  } else {
    // A three-part record gives an empty secret rather than a null pointer, so a receiver can test
    // its size without a null check.
    request.Level2Secret = std::make_shared<const util::SecretBytes>();
  }
  client_backend::Notification item = std::move(request);
  client_backend::SendNotice(notify, item, stop);
  return {};
}

Result<void> processSecureExchangeEvent(const SecureExchangeInputs& in,
                                        const events::EventPartSecureExchange& part) {
  quorlog::Logf("debug: EventPartSecureExchange received: type=%s, key=%.*s", part.Type.c_str(),
                static_cast<int>(kRedacted.size()), kRedacted.data());
  if (part.Type == "ExchangeKeys") {
    return exchangeKeys(*in.backend, *in.transporter, *in.sharedKeys, part.Key, part.Blob);
  }
  if (part.Type == "LDAPCredentials") {
    return validateLDAPCredentials(*in.notify, *in.sharedKeys, part.Key, part.Blob, in.halt);
  }
  // An unknown type comes back as an error, which the handler logs before it goes on to the next
  // event.
  return Failf("Unhandled EventPartSecureExchange type %s", part.Type.c_str());
}

// Runs until the channel closes or a halt or pause is requested. A failed event is logged and does
// not end the loop, so one bad blob cannot stop later exchanges.
void secureExchangeHandler(const SecureExchangeInputs& in) {
  quorlog::Logf("debug: %s: Starting", kHandler);
  for (;;) {
    Received<events::EventPartSecureExchange> r = in.exchanges->ReceiveOrWake({in.halt, in.pause});
    if (r.woke == Woke::kClosed) {
      quorlog::Logf("debug: %s: secureExchangeChan closed", kHandler);
      break;
    }
    if (r.woke != Woke::kValue) {
      // If both stops have been requested, the log names the halt.
      quorlog::Logf("debug: %s: %s closed", kHandler,
                    in.halt.stop_requested() ? "haltChan" : "pauseChan");
      break;
    }
    // Errors carry the token without the suffix of the event's key, so the key is cut by
    // ExchangeToken before the search: for "abc:1" the text to hide is "abc".
    if (Result<void> done = processSecureExchangeEvent(in, *r.value); !done) {
      // The error may name the exchange token (a missing shared key): it is redacted.
      quorlog::Logf("error: %s: processSecureExchangeEvent failed: %s", kHandler,
                    Redact(done.error().Text(), ExchangeToken(r.value->Key)).c_str());
    }
  }
  quorlog::Logf("debug: %s: Stopped", kHandler);
}

}  // namespace quor::quorapp
