// Directory (LDAP) logins: the creation of a domain's directory-management account (DMA)
// from a registered directory management key (create-dm-account), the DMA key ring a user's
// device fetches (fetch-ldap-public-key), and the secure exchange between a user's device
// and the DMA, which the server relays as secure-exchange events in the DMA's polls while it
// holds the user's requests (start-exchange-keys and respond-exchange,
// send-ldap-credentials and validate-ldap-credentials).

#include "quorlib/events/account.h"
#include "quorlib/events/bucket.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/secure_exchange.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"
#include "testing/loopback/actions.h"
#include "testing/loopback/wire.h"

#include <sodium.h>

#include <algorithm>
#include <map>

namespace quor::loopback {

void RegisterDirectoryKey(ServerState& s, BytesView key, BytesView org_id, std::string domain) {
  s.ldap.keys[Bytes(key)] = DirectoryKey{Bytes(org_id), std::move(domain)};
}

namespace {

namespace kinds = events::kinds;

constexpr size_t kSealedKeySize = 80;   // a 32-byte public key in a sealed box
constexpr size_t kMinSecretBox = 40;    // nonce and authenticator of an easy secret box
constexpr size_t kDirectoryKeySize = 32;

using QueryValues = std::map<std::string, std::string, std::less<>>;

// The query, which must name exactly `names`, each once; what is wrong otherwise.
std::optional<std::string> ReadExactQuery(const Call& c,
                                          std::initializer_list<std::string_view> names,
                                          QueryValues& out) {
  for (const auto& [name, value] : c.log.query) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      return "unexpected query name " + name;
    }
    if (!out.emplace(name, value).second) return name + " sent more than once";
  }
  for (std::string_view name : names) {
    if (!out.contains(name)) return std::string(name) + " missing";
  }
  return std::nullopt;
}

// The journal entries of `account`'s key rings, in acceptance order.
std::vector<const JournalEntry*> KeyRingsOf(const ServerState& s, BytesView account) {
  std::vector<const JournalEntry*> out;
  for (const JournalEntry& e : s.journal.entries()) {
    if (e.kind == kinds::EventPartAccountKeyRing && e.subject_account == account) out.push_back(&e);
  }
  return out;
}

// The DMA of the domain of `username` (after its first "@"), or null.
const Bytes* DMAOfUser(const ServerState& s, std::string_view username) {
  const size_t at = username.find('@');
  if (at == std::string_view::npos) return nullptr;
  auto it = s.ldap.dma_by_domain.find(username.substr(at + 1));
  return it == s.ldap.dma_by_domain.end() ? nullptr : &it->second;
}

// True when `fingerprint` is the hash of one of `account`'s key rings.
bool IsKeyRingOf(const ServerState& s, BytesView account, BytesView fingerprint) {
  return s.journal.AccountOfKeyRing(fingerprint) == account && !account.empty();
}

// The fingerprint query value as its 32 bytes; nullopt when it is not their canonical text.
std::optional<Bytes> Fingerprint(const QueryValues& q) {
  auto bytes = DecodeCanonicalBase64(q.at("fingerprint"));
  if (!bytes || bytes->size() != kHashSize) return std::nullopt;
  return bytes;
}

// Hands the DMA a secure-exchange event of `type` in its devices' next poll.
void SendToDMA(ServerState& s, SecureExchange& x, std::string type, Bytes blob) {
  auto part = std::make_shared<events::EventPartSecureExchange>();
  part->Key = x.token + ":" + std::to_string(++x.requests);
  part->Type = std::move(type);
  part->Blob = std::move(blob);
  s.account_poll_events.emplace_back(x.dma, events::Event(part));
  s.changed.notify_all();
}

// Waits, releasing the lock, until `done` holds, the hold time passes or the server stops.
// True when `done` holds. The hold time is read again on each wake-up: a test that shortens
// it ends the holds under way.
template <class Done>
bool Hold(Call& c, Done done) {
  const auto start = std::chrono::steady_clock::now();
  while (!done() && !c.s.stopping) {
    const auto deadline = start + c.s.exchange_hold;
    if (std::chrono::steady_clock::now() >= deadline) break;
    c.s.changed.wait_until(c.lock, deadline);
  }
  return done();
}

// The exchange `token` names, or null.
std::shared_ptr<SecureExchange> FindExchange(ServerState& s, std::string_view token) {
  auto it = s.ldap.exchanges.find(token);
  return it == s.ldap.exchanges.end() ? nullptr : it->second;
}

Reply CreateDMAccount(Call& c) {
  QueryValues q;
  if (auto bad = ReadExactQuery(c, {"dmk"}, q)) return Violation(c, *bad);
  auto dmk = DecodeCanonicalBase64(q["dmk"]);
  if (!dmk) return Violation(c, "dmk is not standard base64");
  if (dmk->size() != kDirectoryKeySize) return Violation(c, "dmk is not 32 bytes");
  auto key = c.s.ldap.keys.find(*dmk);
  if (key == c.s.ldap.keys.end()) return Refusal(400, "Invalid directory management key");
  Reply reply = CreateNewAccount(c, false, nullptr);
  if (reply.status != 200) return reply;
  c.s.ldap.dma_by_domain[key->second.domain] = c.session->account;
  reply.headers.emplace_back("Org-Pub-Id", util::Base64Std(key->second.org_id));
  return reply;
}

Reply FetchLDAPPublicKey(Call& c) {
  QueryValues q;
  if (auto bad = ReadExactQuery(c, {"domain", "fingerprint"}, q)) return Violation(c, *bad);
  auto fingerprint = Fingerprint(q);
  if (!fingerprint) return Violation(c, "fingerprint is not standard base64 of 32 bytes");
  auto dma = c.s.ldap.dma_by_domain.find(q["domain"]);
  if (dma == c.s.ldap.dma_by_domain.end()) return Refusal(400, "No DMA for this domain");
  if (!IsKeyRingOf(c.s, dma->second, *fingerprint)) return Refusal(400, "Unknown fingerprint");
  events::EventBucket out;
  out.push_back(c.s.journal.Find(dma->second)->event);
  for (const JournalEntry* ring : KeyRingsOf(c.s, dma->second)) {
    out.push_back(ring->event);
    if (ring->event.Footer.Hash == *fingerprint) break;
  }
  return Reply{200, {}, out.Marshal()};
}

Reply StartExchangeKeys(Call& c) {
  QueryValues q;
  if (auto bad = ReadExactQuery(c, {"fingerprint", "username"}, q)) return Violation(c, *bad);
  auto fingerprint = Fingerprint(q);
  if (!fingerprint) return Violation(c, "fingerprint is not standard base64 of 32 bytes");
  if (c.req.body.size() != kSealedKeySize) return Violation(c, "body is not a sealed public key");
  const Bytes* dma = DMAOfUser(c.s, q["username"]);
  if (dma == nullptr || !IsKeyRingOf(c.s, *dma, *fingerprint)) {
    return Refusal(400, "Unknown directory key ring");
  }
  auto x = std::make_shared<SecureExchange>();
  Bytes raw(16, '\0');
  randombytes_buf(raw.data(), raw.size());
  x->token = util::HexLower(raw);
  x->dma = *dma;
  x->fingerprint = *fingerprint;
  x->username = q["username"];
  x->keys_held = true;
  c.s.ldap.exchanges[x->token] = x;
  SendToDMA(c.s, *x, "ExchangeKeys", c.req.body);
  const bool answered = Hold(c, [&] { return x->dma_key.has_value(); });
  x->keys_held = false;
  if (!answered) {
    c.s.ldap.exchanges.erase(x->token);
    return Refusal(400, "exchange timed out");
  }
  return Reply{200, {{"Session-Exchange-Token", x->token}}, *x->dma_key};
}

Reply RespondExchange(Call& c) {
  QueryValues q;
  if (auto bad = ReadExactQuery(c, {"key"}, q)) return Violation(c, *bad);
  if (c.req.body.size() != kSealedKeySize) return Violation(c, "body is not a sealed public key");
  auto x = FindExchange(c.s, q["key"]);
  if (!x || x->dma != c.session->account || !x->keys_held || x->dma_key) {
    return Refusal(400, "Unknown exchange");
  }
  x->dma_key = c.req.body;
  c.s.changed.notify_all();
  return StatusReply(200);
}

Reply SendLDAPCredentials(Call& c) {
  QueryValues q;
  if (auto bad = ReadExactQuery(c, {"fingerprint", "key"}, q)) return Violation(c, *bad);
  auto fingerprint = Fingerprint(q);
  if (!fingerprint) return Violation(c, "fingerprint is not standard base64 of 32 bytes");
  if (c.req.body.size() < kMinSecretBox) return Violation(c, "body is not a secret box");
  auto x = FindExchange(c.s, q["key"]);
  if (!x || !x->dma_key || x->fingerprint != *fingerprint || x->credentials_held) {
    return Refusal(400, "Unknown exchange");
  }
  x->credentials_held = true;
  x->credentials_reply.reset();
  SendToDMA(c.s, *x, "LDAPCredentials", c.req.body);
  const bool answered = Hold(c, [&] { return x->credentials_reply.has_value(); });
  x->credentials_held = false;
  if (!answered) return Refusal(400, "exchange timed out");
  Reply reply = std::move(*x->credentials_reply);
  x->credentials_reply.reset();
  return reply;
}

Reply ValidateLDAPCredentials(Call& c) {
  QueryValues q;
  if (auto bad = ReadExactQuery(c, {"key"}, q)) return Violation(c, *bad);
  if (c.req.body.size() < kMinSecretBox) return Violation(c, "body is not a secret box");
  auto x = FindExchange(c.s, q["key"]);
  if (!x || x->dma != c.session->account || !x->credentials_held || x->credentials_reply) {
    return Refusal(400, "No credentials waiting for this exchange");
  }
  const AccountRecord* account = c.s.directory.FindAccountByName(x->username);
  if (account == nullptr) return Refusal(400, "Unknown account");
  events::EventBucket bucket;
  bucket.push_back(c.s.journal.Find(account->hash)->event);
  auto rings = KeyRingsOf(c.s, account->hash);
  if (!rings.empty()) bucket.push_back(rings.back()->event);

  const Session& fresh = c.s.sessions.Start();
  Session* session = c.s.sessions.FindLive(fresh.token);
  session->account = account->hash;
  c.s.ldap.ldap_sessions[session->token] = account->hash;
  x->credentials_reply =
      Reply{200,
            {{"Ldap-Session-Token", util::Base64Std(session->token)}},
            util::JoinStringToBeSigned({BytesView(bucket.Marshal()), BytesView(c.req.body)})};
  c.s.changed.notify_all();
  return StatusReply(200);
}

// The DMA's answer to a bind request with a level-2 secret: the exchange user's account
// takes the new wrapping of its level-2 secret and the new authentication key, as
// update-top-level-secrets would; the user's held request gets 200 with an empty body.
Reply LinkLDAPAccount(Call& c) {
  QueryValues q;
  if (auto bad = ReadExactQuery(c, {"key"}, q)) return Violation(c, *bad);
  auto parts = util::SplitStringToBeSigned(c.req.body);
  if (!parts || util::JoinStringToBeSigned(*parts) != c.req.body || parts->size() != 2 ||
      (*parts)[0].size() < kMinSecretBox || (*parts)[1].size() != 32) {
    return Violation(c, "body is not [wrapped level-2 secret, 32-byte authentication key]");
  }
  auto x = FindExchange(c.s, q["key"]);
  if (!x || x->dma != c.session->account || !x->credentials_held || x->credentials_reply) {
    return Refusal(400, "No credentials waiting for this exchange");
  }
  const AccountRecord* account = c.s.directory.FindAccountByName(x->username);
  if (account == nullptr) return Refusal(400, "Unknown account");
  c.s.creations.proofs[account->hash] = AccountProof{Bytes((*parts)[0]), Bytes((*parts)[1])};

  events::EventBucket out;
  events::Event ev = c.s.journal.Find(account->hash)->event;
  auto main = std::make_shared<events::EventPartAccount>(*ev.As<events::EventPartAccount>());
  main->Auxiliary.EncryptedLevel2SecretKey = Bytes((*parts)[0]);
  main->Auxiliary.AuthPubKey = Bytes((*parts)[1]);
  ev.MainPart = std::move(main);
  out.push_back(std::move(ev));
  for (const JournalEntry* ring : KeyRingsOf(c.s, account->hash)) out.push_back(ring->event);
  x->credentials_reply = Reply{200, {}, {}};
  c.s.changed.notify_all();
  return Reply{200, {}, out.Marshal()};
}

// A directory user's account made by the DMA of its domain: exactly [account, key ring],
// the account below the server event with a free name of the DMA's domain, the key ring
// signed by itself. Registered without a device; the reply is the two stamped copies.
Reply SetupLDAPAccount(Call& c) {
  QueryValues q;
  if (auto bad = ReadExactQuery(c, {}, q)) return Violation(c, *bad);
  auto dma = std::find_if(c.s.ldap.dma_by_domain.begin(), c.s.ldap.dma_by_domain.end(),
                          [&](const auto& d) { return d.second == c.session->account; });
  if (dma == c.s.ldap.dma_by_domain.end())
    return Refusal(400, "Not a directory-management account");
  auto made = events::UnmarshalEventBucket(c.req.body, nullptr);
  if (!made || made->Marshal() != c.req.body) return Violation(c, "body is not an event bucket");
  events::EventBucket& ev = *made;
  if (ev.size() != 2 || ev[0].EventType() != kinds::EventPartAccount ||
      ev[1].EventType() != kinds::EventPartAccountKeyRing) {
    return Violation(c, "the events are not an account and its key ring");
  }
  if (ev[0].Header.ParentHash != c.s.journal.ServerEvent().Footer.Hash) {
    return Violation(c, "the account's parent is not the server event");
  }
  if (ev[1].Header.ParentHash != ev[0].Footer.Hash) {
    return Violation(c, "the key ring does not belong to the account");
  }
  const auto* account = ev[0].As<events::EventPartAccount>();
  const std::string& username = account->Username;
  const size_t at = username.find('@');
  if (at == std::string::npos || username.substr(at + 1) != dma->first) {
    return Violation(c, "the account's name is not of the DMA's domain");
  }
  if (c.s.directory.FindAccountByName(username) != nullptr ||
      c.s.journal.Find(ev[0].Footer.Hash) != nullptr) {
    return Refusal(400, "Username already taken");
  }
  Journal& journal = c.s.journal;
  auto view = journal.store().ViewFor(ev[0].Footer.Hash);
  const Journal::Mark mark = journal.Begin();
  events::EventBucket answer;
  for (events::Event& e : ev) {
    e.SetBackend(view.get());
    journal.Stamp(e);
    auto verified = e.Verify();
    Result<size_t> added = verified ? journal.Add(e) : Result<size_t>(Fail(verified.error()));
    if (!added) {
      journal.Rollback(mark);
      return Refusal(400, added.error().Text());
    }
    answer.push_back(journal.entries()[*added].event);
  }
  c.s.directory.AddAccount(
      AccountRecord{ev[0].Footer.Hash, ev[0].Header.Auxiliary.ServerHint, username, {}});
  c.s.creations.proofs[ev[0].Footer.Hash] =
      AccountProof{account->Auxiliary.EncryptedLevel2SecretKey, account->Auxiliary.AuthPubKey};
  c.s.changed.notify_all();
  return Reply{200, {}, answer.Marshal()};
}

// The first device of a directory login: on the session validate-ldap-credentials opened
// for the account, one serialized device event signed by the account's key ring.
Reply CreateLDAPDevice(Call& c) {
  QueryValues q;
  if (auto bad = ReadExactQuery(c, {"username"}, q)) return Violation(c, *bad);
  auto issued = c.s.ldap.ldap_sessions.find(c.session->token);
  const AccountRecord* named = c.s.directory.FindAccountByName(q["username"]);
  if (issued == c.s.ldap.ldap_sessions.end() || named == nullptr || issued->second != named->hash) {
    return Refusal(400, "Session not valid for this account");
  }
  AccountRecord& account = *c.s.directory.FindAccount(named->hash);
  events::EventBucket made;
  if (auto bad = ReadDeviceFromDevice(c, account, made)) return Violation(c, *bad);
  Reply reply = AcceptNewDevice(c, account, made[0]);
  if (reply.status == 200) c.s.ldap.ldap_sessions.erase(issued);
  return reply;
}

}  // namespace

std::vector<Action> LdapActions() {
  return {
      {"POST", "action/create-dm-account", Scope::kSession, false, CreateDMAccount},
      {"GET", "action/account/fetch-ldap-public-key", Scope::kSession, false, FetchLDAPPublicKey},
      {"POST", "action/account/start-exchange-keys", Scope::kSession, false, StartExchangeKeys},
      {"POST", "action/account/respond-exchange", Scope::kAccount, false, RespondExchange},
      {"POST", "action/account/send-ldap-credentials", Scope::kSession, true, SendLDAPCredentials},
      {"POST", "action/account/validate-ldap-credentials", Scope::kAccount, false,
       ValidateLDAPCredentials},
      {"POST", "action/account/link-ldap-account", Scope::kAccount, false, LinkLDAPAccount},
      {"POST", "action/account/setup-ldap-account", Scope::kAccount, false, SetupLDAPAccount},
      {"POST", "action/create-ldap-device", Scope::kSession, false, CreateLDAPDevice},
  };
}

}  // namespace quor::loopback
