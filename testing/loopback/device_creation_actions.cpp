// Device creation with the account's password: the account proof, the bootstrap that hands
// the new device the account's events (create-device-bootstrap) and the new device's event
// (create-device).

#include "quorlib/events/account.h"
#include "quorlib/events/container/container.h"
#include "quorlib/events/device.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/profile.h"
#include "quorlib/events/serialize.h"
#include "quorlib/signkeypair/sign.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"
#include "testing/loopback/account_proof.h"
#include "testing/loopback/actions.h"
#include "testing/loopback/seed.h"
#include "testing/loopback/wire.h"

#include <map>
#include <optional>
#include <variant>

namespace quor::loopback {
namespace {

namespace kinds = events::kinds;

// One text serves for an unknown name, a missing proof record, a bad signature and a spent token,
// so the reply does not tell which check failed.
constexpr std::string_view kBadProof = "Invalid username or password";

// The query's values, each name at most once and only names of `allowed`; what is wrong
// otherwise.
std::optional<std::string> Query(const Request& req, std::initializer_list<std::string_view> allowed,
                                 std::map<std::string, std::string, std::less<>>& out,
                                 std::string_view optional = {}) {
  ParsedQuery parsed = ParseQuery(req.raw_query);
  if (!parsed.fault.empty()) return parsed.fault;
  for (auto& [name, value] : parsed.pairs) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return "unexpected query name " + name;
    }
    // emplace keeps the first value and reports false for a repeat, so "a=1&a=2" is refused here
    // and not settled by position.
    if (!out.emplace(name, value).second) return name + " sent more than once";
  }
  for (std::string_view name : allowed) {
    // Only the name given as `optional` may be missing. With the default empty view each listed
    // name is required.
    if (!out.contains(name) && name != optional) return "query without " + std::string(name);
  }
  return std::nullopt;
}

// Takes the proof `token` of `subject` (an account or a device): false when it was taken
// before, unless a bootstrap of this session left it open for this request. A bootstrap
// leaves it open for one more request of its session.
bool SpendProof(Call& c, const Bytes& subject, const Bytes& token, bool bootstrap) {
  Creations& cr = c.s.creations;
  auto open = cr.open_proofs.find(c.session->token);
  // Subject and token must both match what the bootstrap recorded under this session. For example,
  // a bootstrap with token T marks T spent and leaves it open; create-device with T then finds it
  // reopened and passes; a third request with T is refused.
  const bool reopened = open != cr.open_proofs.end() && open->second.first == subject &&
                        open->second.second == token;
  if (cr.spent_auth_tokens.contains(token) && !reopened) return false;
  cr.spent_auth_tokens.insert(token);
  // The opening is used up by the next proof this session takes, even one with a different token.
  // A repeated bootstrap opens it again below.
  if (open != cr.open_proofs.end()) cr.open_proofs.erase(open);
  if (bootstrap) cr.open_proofs[c.session->token] = {subject, token};
  return true;
}

// The account event with its current auxiliary parts, its key rings and profile events,
// and with the option its device events, in acceptance order; their journal indices.
events::EventBucket AccountEvents(ServerState& s, const AccountRecord& account,
                                  std::vector<size_t>& indices) {
  events::EventBucket out;
  for (const JournalEntry& e : s.journal.entries()) {
    // Key rings, and devices when the option is on, are found by their parent, the account.
    // Profile events are found by the account of their author instead.
    const bool own = e.event.Footer.Hash == account.hash;
    const bool part = (e.event.Header.ParentHash == account.hash &&
                       (e.kind == kinds::EventPartAccountKeyRing ||
                        (e.kind == kinds::EventPartDevice && s.creations.device_events_in_replies))) ||
                      (e.kind == kinds::EventPartProfile && e.author_account == account.hash);
    if (!own && !part) continue;
    events::Event ev = e.event;
    if (own) {
      const AccountProof& proof = s.creations.proofs[account.hash];
      // The main part is cloned and swapped in, not changed through the copied event, so the
      // journal's entry stays as it was accepted. The two auxiliary values come from the proof
      // record, which holds the ones now in force.
      auto main = std::make_shared<events::EventPartAccount>(*ev.As<events::EventPartAccount>());
      main->Auxiliary.EncryptedLevel2SecretKey = proof.wrapped_level2_secret;
      main->Auxiliary.AuthPubKey = proof.auth_pub_key;
      ev.MainPart = std::move(main);
    }
    out.push_back(std::move(ev));
    // Indices are appended and the vector is not cleared, so a caller may put entries of its own
    // in front.
    indices.push_back(e.index);
  }
  return out;
}

Reply CreateDeviceBootstrap(Call& c) {
  if (!c.req.body.empty()) return Violation(c, "create-device-bootstrap with a body");
  // Taking the proof as a bootstrap lets the same token serve once more in this session, for
  // CreateDevice.
  auto taken = TakeAccountProof(c, true);
  if (auto* refused = std::get_if<Reply>(&taken)) return std::move(*refused);
  std::vector<size_t> indices;
  return Reply{200, {}, AccountEvents(c.s, *std::get<AccountRecord*>(taken), indices).Marshal()};
}

// The request's container: exactly one device event of `account` with a new key, signed
// by one of the account's key rings; what is wrong otherwise.
std::optional<std::string> ReadNewDevice(Call& c, const AccountRecord& account,
                                         events::EventBucket& out) {
  util::BytesReader reader(c.req.body);
  auto parsed = container::Unmarshal(reader, nullptr);
  if (!parsed) return "container does not parse: " + parsed.error().Text();
  // The parser may accept more than one encoding of the same content. Encoding again and comparing
  // holds the client to the exact bytes this library writes.
  if (parsed->MarshalToBytes() != c.req.body) {
    return std::string("container does not encode again to the same bytes");
  }
  if (!parsed->BytesData.empty()) return std::string("named values sent");
  events::EventBucket& ev = parsed->EventBucket;
  if (ev.size() != 1 || ev[0].EventType() != kinds::EventPartDevice) {
    return std::string("the container does not hold exactly one device event");
  }
  // Parent and author are checked separately: the parent names the account the device hangs under,
  // and the author's key ring must lead to that same account. Without the second check a key ring
  // of another account could add a device here. The signature itself is checked later, by Verify
  // in AcceptNewDevice.
  if (ev[0].Header.ParentHash != account.hash) return std::string("the device is not the account's");
  if (c.s.journal.AccountOfKeyRing(ev[0].Header.AuthorHash) != account.hash) {
    return std::string("the device is not signed by the account's key ring");
  }
  const Bytes& key = ev[0].As<events::EventPartDevice>()->AuthPubKey;
  // Deauthorized devices are compared too, since DevicesOf does not filter them out.
  for (const DeviceRecord* d : c.s.directory.DevicesOf(account.hash)) {
    if (d->auth_pub_key == key) return std::string("the device's key is another device's");
  }
  // `out` is written only on success, so a caller that gets an error text finds its bucket
  // untouched.
  out = std::move(ev);
  return std::nullopt;
}

Reply CreateDevice(Call& c) {
  // The proof is taken before the body is read. A container that is refused afterwards has
  // therefore used up the token, and the client needs a fresh proof to try again.
  auto taken = TakeAccountProof(c, false);
  if (auto* refused = std::get_if<Reply>(&taken)) return std::move(*refused);
  AccountRecord& account = *std::get<AccountRecord*>(taken);
  events::EventBucket made;
  if (auto bad = ReadNewDevice(c, account, made)) return Violation(c, *bad);
  return AcceptNewDevice(c, account, made[0]);
}

}  // namespace

// Final step of adding a device: stamps, verifies and journals the event, registers the device and
// turns the session into that device's. The caller must have checked the proof and the event's
// parent, author and key, because only the event's own validity is tested here. A failure returns
// 400 before the directory or the session is touched.
Reply AcceptNewDevice(Call& c, AccountRecord& account, events::Event& ev) {
  Journal& journal = c.s.journal;
  // The event gets a raw pointer to this view, so the view must stay alive through Verify and Add.
  auto view = journal.store().ViewFor(account.hash);
  ev.SetBackend(view.get());
  journal.Stamp(ev);
  auto verified = ev.Verify();
  // Add runs only on a verified event. Otherwise the verification error is carried in the same
  // result, so the one test below covers both failures.
  Result<size_t> added = verified ? journal.Add(ev) : Result<size_t>(Fail(verified.error()));
  if (!added) return Refusal(400, added.error().Text());

  // What the new device holds: the bootstrap's events and its own.
  std::vector<size_t> indices;
  (void)AccountEvents(c.s, account, indices);
  // With device events switched off, AccountEvents does not list the new device, so its index is
  // added here.
  indices.push_back(*added);
  RegisterDevice(c.s, account.hash, journal.entries()[*added].event, indices);
  c.session->authenticated = true;
  c.session->account = account.hash;
  c.session->device = ev.Footer.Hash;
  c.log.account = account.hash;
  c.log.device = ev.Footer.Hash;
  // Waiters are woken last, once the journal, the directory and the session all show the new
  // device.
  c.s.changed.notify_all();
  // The reply is the journal's entry, not the bytes the client sent, so it includes what Stamp and
  // Add settled.
  return Reply{200, {}, journal.entries()[*added].event.Serialize()};
}

// Counterpart of ReadNewDevice for a body that is one bare event instead of a container. It also
// checks the Server-Hints header, and it too fills `out` only on success.
std::optional<std::string> ReadDeviceFromDevice(Call& c, const AccountRecord& account,
                                                events::EventBucket& out) {
  auto parsed = events::DeserializeEvent(c.req.body, nullptr);
  if (!parsed) return "body is not a serialized event: " + parsed.error().Text();
  if (parsed->Serialize() != c.req.body) return std::string("event does not encode again the same");
  events::EventBucket one{*parsed};
  auto header = c.req.First("Server-Hints");
  if (!header) return std::string("Server-Hints missing");
  auto serialized = DecodeCanonicalBase64(*header);
  if (!serialized) return std::string("Server-Hints is not standard base64");
  auto parts = util::SplitStringToBeSigned(*serialized);
  if (!parts || parts->size() % 2 != 0) return std::string("Server-Hints is not hashes and hints");
  std::map<Bytes, Bytes> hints;
  // The list alternates hash and hint: four parts h1, s1, h2, s2 give two entries, read at i = 0
  // and i = 2. The even count checked above keeps i + 1 in range. If a hash is repeated, the last
  // hint counts.
  for (size_t i = 0; i < parts->size(); i += 2) hints[Bytes((*parts)[i])] = Bytes((*parts)[i + 1]);
  const events::Event& ev = one[0];
  if (ev.EventType() != kinds::EventPartDevice) return std::string("the event is not a device");
  if (ev.Header.ParentHash != account.hash) return std::string("the device is not the account's");
  // A device event needs no hints; those sent must be the server's.
  for (const auto& [hash, hint] : hints) {
    const JournalEntry* e = c.s.journal.Find(hash);
    // A hash the journal does not know is treated like a wrong hint.
    if (e == nullptr || hint != e->event.Header.Auxiliary.ServerHint) {
      return std::string("Server-Hints holds a hint that is not the server's");
    }
  }
  if (c.s.journal.AccountOfKeyRing(ev.Header.AuthorHash) != account.hash) {
    return std::string("the device is not signed by the account's key ring");
  }
  const Bytes& key = ev.As<events::EventPartDevice>()->AuthPubKey;
  for (const DeviceRecord* d : c.s.directory.DevicesOf(account.hash)) {
    if (d->auth_pub_key == key) return std::string("the device's key is another device's");
  }
  out = std::move(one);
  return std::nullopt;
}

namespace {

// Lets an existing device vouch for a new one. Malformed requests are Violations; then account,
// device and signature are checked and fail with 401; then the token is spent. With bootstrap=true
// the account's events are returned and nothing is added. Without it the body's device event is
// journaled and the session passes to the new device.
Reply CreateDeviceFromDevice(Call& c) {
  std::map<std::string, std::string, std::less<>> q;
  if (auto bad = Query(c.req, {"account", "authsignature", "authtoken", "bootstrap", "device",
                               "username"},
                       q, "bootstrap")) {
    return Violation(c, *bad);
  }
  const bool bootstrap = q.contains("bootstrap");
  if (bootstrap && q["bootstrap"] != "true") return Violation(c, "bootstrap is not \"true\"");
  auto account_hint = util::IDFromStr64(q["account"]);
  auto device_hint = util::IDFromStr64(q["device"]);
  auto token = util::IDFromStr64(q["authtoken"]);
  auto signature = util::IDFromStr64(q["authsignature"]);
  if (!account_hint || !device_hint || !token || token->size() != 32 || !signature) {
    return Violation(c, "a query value is not URL-safe base64 of its size");
  }
  auto account_id = c.req.First("Account-Identifier");
  auto device_id = c.req.First("Device-Identifier");
  if (!account_id || !device_id) return Violation(c, "Account- or Device-Identifier missing");
  auto account_hh = DecodeIdentifier(*account_id);
  auto device_hh = DecodeIdentifier(*device_id);
  if (!account_hh || !device_hh) return Violation(c, "an identifier header is not a hash and hint");
  // The hints arrive twice. The records are looked up by the headers' hashes while the signed text
  // uses the query's hints, so the two sources must agree.
  if (account_hh->hint != *account_hint || device_hh->hint != *device_hint) {
    return Violation(c, "the query's hints are not the identifier headers'");
  }
  if (bootstrap) {
    if (!c.req.body.empty()) return Violation(c, "a body on the bootstrap");
    // The header must be present with an empty value; leaving it out is refused as well.
    auto hints = c.req.First("Server-Hints");
    if (!hints || !hints->empty()) return Violation(c, "Server-Hints not empty on the bootstrap");
  }

  AccountRecord* account = c.s.directory.FindAccount(account_hh->hash);
  DeviceRecord* device = c.s.directory.FindDevice(device_hh->hash);
  // One refusal covers each mismatch, including a device that belongs to another account.
  // Comparing pointers is enough for the username, because AccountNamed returns the directory's
  // own record; a former name of the account passes too.
  if (account == nullptr || device == nullptr || device->account != account->hash ||
      account->hint != *account_hint || device->hint != *device_hint ||
      AccountNamed(c.s, q["username"]) != account) {
    return Refusal(401, "authentication failed: unknown account or device");
  }
  // The session token binds the signature to this session, so it cannot be replayed in another.
  // The signature covers the joined bytes, so the client must join the same fields in the same
  // order.
  const Bytes text = util::JoinStringToBeSigned(
      {BytesView(c.session->token), BytesView(types::ServiceDomain), BytesView(*account_hint),
       BytesView(*device_hint), BytesView(q["username"]), BytesView(*token),
       BytesView(device->auth_pub_key)});
  if (!signkeypair::SignVerifyDetached(device->auth_pub_key, text, *signature,
                                       types::DeviceAuthenticationContext) ||
      device->auth_tokens.contains(*token)) {
    return Refusal(401, "authentication failed: bad proof");
  }
  // Spent only after the signature has been verified, so a forged request cannot use up a token.
  // The subject is the device's hash, which keeps this proof apart from those made for the
  // account.
  if (!SpendProof(c, device->hash, *token, bootstrap)) {
    return Refusal(401, "authentication failed: proof used before");
  }
  std::vector<size_t> indices;
  if (bootstrap) return Reply{200, {}, AccountEvents(c.s, *account, indices).Marshal()};

  events::EventBucket made;
  // The token is already spent here, so a refused event costs the client its proof.
  if (auto bad = ReadDeviceFromDevice(c, *account, made)) return Violation(c, *bad);
  Journal& journal = c.s.journal;
  auto view = journal.store().ViewFor(account->hash);
  events::Event& ev = made[0];
  ev.SetBackend(view.get());
  journal.Stamp(ev);
  auto verified = ev.Verify();
  Result<size_t> added = verified ? journal.Add(ev) : Result<size_t>(Fail(verified.error()));
  if (!added) return Refusal(400, added.error().Text());

  // When the option is on, the answer starts with the authenticating device's event, followed by
  // the account's events and the new device.
  const bool with_devices = c.s.creations.device_events_in_replies;
  events::EventBucket answer;
  if (with_devices) {
    answer.push_back(journal.Find(device->hash)->event);
    indices.push_back(journal.Find(device->hash)->index);
  }
  // Switched off for the next call, because the new device is already in the journal:
  // AccountEvents would list it and the authenticating device a second time. The flag belongs to
  // the shared server state, so nothing may return before it is restored.
  c.s.creations.device_events_in_replies = false;
  for (events::Event& e : AccountEvents(c.s, *account, indices)) answer.push_back(std::move(e));
  c.s.creations.device_events_in_replies = with_devices;
  answer.push_back(journal.entries()[*added].event);
  // `indices` has grown in step with `answer`, so the new device is registered as holding just the
  // events sent to it.
  indices.push_back(*added);
  const Bytes new_device = ev.Footer.Hash;
  RegisterDevice(c.s, account->hash, journal.entries()[*added].event, indices);
  c.session->authenticated = true;
  c.session->account = account->hash;
  c.session->device = new_device;
  c.log.account = account->hash;
  c.log.device = new_device;
  c.s.changed.notify_all();
  return Reply{200, {}, answer.Marshal()};
}

}  // namespace

// Finds an account by its present name or by one it had before. A present name wins; otherwise the
// first journal entry that carried the name decides. After a rename from "ann" to "bea", "ann"
// still finds the account until another account takes that name. Returns null when nobody had it.
AccountRecord* AccountNamed(ServerState& s, std::string_view username) {
  if (const AccountRecord* current = s.directory.FindAccountByName(username)) {
    // The lookup by name gives a const record; the second one, by hash, gives the same record for
    // writing.
    return s.directory.FindAccount(current->hash);
  }
  for (const JournalEntry& e : s.journal.entries()) {
    if (e.kind == kinds::EventPartAccount &&
        e.event.As<events::EventPartAccount>()->Username == username) {
      return s.directory.FindAccount(e.event.Footer.Hash);
    }
    if (e.kind == kinds::EventPartProfile) {
      // A rename is a profile event with the item "username", so the account is taken from the
      // event's author.
      const auto* profile = e.event.As<events::EventPartProfile>();
      if (profile->Item == "username" && profile->Content == username) {
        return s.directory.FindAccount(e.author_account);
      }
    }
  }
  return nullptr;
}

// Checks that the sender can sign with the account's authentication key, and spends the token. The
// variant holds the account on success and the finished refusal otherwise, so callers return the
// Reply as it is. `optional` names one further query value that may be missing; it is handed out
// through `extra`.
std::variant<AccountRecord*, Reply> TakeAccountProof(Call& c, bool bootstrap,
                                                     std::string_view optional,
                                                     std::string* extra) {
  std::map<std::string, std::string, std::less<>> q;
  std::optional<std::string> bad =
      optional.empty() ? Query(c.req, {"authsignature", "authtoken", "username"}, q)
                       : Query(c.req, {"authsignature", "authtoken", "username", optional}, q,
                               optional);
  if (bad) return Violation(c, *bad);
  if (extra != nullptr) {
    // A missing value and an empty one both give an empty string, so the caller cannot tell them
    // apart.
    auto it = q.find(optional);
    *extra = it == q.end() ? std::string() : it->second;
  }
  Result<Bytes> token = util::IDFromStr64(q["authtoken"]);
  Result<Bytes> signature = util::IDFromStr64(q["authsignature"]);
  if (!token || token->size() != 32) return Violation(c, "authtoken is not 32 bytes of base64");
  if (!signature) return Violation(c, "authsignature is not URL-safe base64");

  AccountRecord* account = AccountNamed(c.s, q["username"]);
  if (account == nullptr) return Refusal(400, std::string(kBadProof));
  auto proof = c.s.creations.proofs.find(account->hash);
  if (proof == c.s.creations.proofs.end()) return Refusal(400, std::string(kBadProof));
  // The username goes in as it was sent, so a proof made with a former name verifies as well. The
  // public key is the one on record, not one supplied by the request.
  const Bytes text = util::JoinStringToBeSigned(
      {BytesView(c.session->token), BytesView(types::ServiceDomain), BytesView(q["username"]),
       BytesView(*token), BytesView(proof->second.auth_pub_key)});
  if (!signkeypair::SignVerifyDetached(proof->second.auth_pub_key, text, *signature,
                                       types::AccountAuthenticationContext)) {
    return Refusal(400, std::string(kBadProof));
  }

  // Comes last, so a wrong signature leaves the token unspent.
  if (!SpendProof(c, account->hash, *token, bootstrap)) return Refusal(400, std::string(kBadProof));
  return account;
}

// The handlers read c.session without a null test, so these actions need a scope that provides a
// session. They do not need an account on it, because each handler checks a proof of its own.
std::vector<Action> DeviceCreationActions() {
  return {
      {"POST", "action/create-device-bootstrap", Scope::kSession, false, CreateDeviceBootstrap},
      {"POST", "action/create-device", Scope::kSession, false, CreateDevice},
      {"POST", "action/account/create-device-from-device", Scope::kSession, true,
       CreateDeviceFromDevice},
  };
}

}  // namespace quor::loopback
