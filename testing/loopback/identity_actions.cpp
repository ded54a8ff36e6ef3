// The account's identity and settings actions: update-top-level-secrets, change-username,
// set-account-lock, set-account-preferences, set-device-authorized, set-device-name and
// set-device-notify-token.

#include "testing/loopback/identity_actions.h"

#include "quorlib/events/account.h"
#include "quorlib/events/container/container.h"
#include "quorlib/events/device.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/profile.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/httputil.h"
#include "quorlib/util/reader.h"
#include "testing/loopback/account_proof.h"
#include "testing/loopback/wire.h"

#include <nlohmann/json.hpp>

#include <map>

namespace quor::loopback {
namespace {

namespace kinds = events::kinds;

// The request's container, which must encode again to the same bytes; what is wrong
// otherwise.
std::optional<std::string> ReadBody(Call& c, container::Container& out) {
  util::BytesReader reader(c.req.body);
  auto parsed = container::Unmarshal(reader, nullptr);
  if (!parsed) return "container does not parse: " + parsed.error().Text();
  // Encoding again catches a body that parses but is not in the form the encoder writes. The
  // output is assigned only after both checks, so on failure the caller's container is left as it
  // was.
  if (parsed->MarshalToBytes() != c.req.body) {
    return std::string("container does not encode again to the same bytes");
  }
  out = std::move(*parsed);
  return std::nullopt;
}

// Every hint sent must be the server's.
std::optional<std::string> HintsAreTheServers(Call& c, const container::Container& body) {
  for (const auto& [hash, hint] : body.ServerHints.entries()) {
    const JournalEntry* e = c.s.journal.Find(hash);
    // A hash the journal does not know fails like a wrong hint. Hints that were left out are not
    // noticed here; SetDeviceName compares whole sets for that reason.
    if (e == nullptr || e->event.Header.Auxiliary.ServerHint != hint) {
      return "hint for " + util::HexLower(hash) + " is not the server's";
    }
  }
  return std::nullopt;
}

// What is wrong with `ev` as the account's new account event carrying `username`: parent
// the server event, the account's client token, a valid hash.
std::optional<std::string> CheckCarrier(Call& c, const AccountRecord& account,
                                        const events::Event& ev, std::string_view username) {
  // This check comes first because the code below uses the account part without testing it for
  // null.
  if (ev.EventType() != kinds::EventPartAccount) return std::string("no account event");
  const auto* part = ev.As<events::EventPartAccount>();
  const JournalEntry* stored = c.s.journal.Find(account.hash);
  if (stored == nullptr) return std::string("the account has no stored event");
  if (ev.Header.ParentHash != c.s.journal.ServerEvent().Footer.Hash) {
    return std::string("the account event's parent is not the server event");
  }
  // The stored event is never replaced by a carrier, so the token the account was created with
  // stays the reference through every rename and rewrap.
  if (part->ClientToken != stored->event.As<events::EventPartAccount>()->ClientToken) {
    return std::string("the account event carries another client token");
  }
  if (part->Username != username) return "the account event does not carry " + std::string(username);
  if (!ev.VerifyHash()) return std::string("the account event's hash does not verify");
  if (part->Auxiliary.EncryptedLevel2SecretKey.empty() || part->Auxiliary.AuthPubKey.empty()) {
    return std::string("the account event lacks its wrapped secret or authentication key");
  }
  return std::nullopt;
}

// Later bootstraps and proofs use the carrier's auxiliary parts; the stored event keeps
// its hash and hint.
void TakeAuxiliary(Call& c, const AccountRecord& account, const events::Event& carrier) {
  const auto& aux = carrier.As<events::EventPartAccount>()->Auxiliary;
  // Both parts are replaced together, so a wrapped secret is never paired with the key of another
  // carrier.
  c.s.creations.proofs[account.hash] = AccountProof{aux.EncryptedLevel2SecretKey, aux.AuthPubKey};
}

// The carrier is not added to the journal; only its wrapped secret and authentication key are
// kept. Since it must bear the current user name, this action cannot rename the account.
Reply UpdateTopLevelSecrets(Call& c) {
  AccountRecord* account = c.s.directory.FindAccount(c.session->account);
  if (account == nullptr) return Refusal(400, "unknown account");
  container::Container body;
  if (auto bad = ReadBody(c, body)) return Violation(c, *bad);
  if (!body.BytesData.empty()) return Violation(c, "named values sent");
  if (body.EventBucket.size() != 1) return Violation(c, "not exactly one event");
  if (auto bad = HintsAreTheServers(c, body)) return Violation(c, *bad);
  if (auto bad = CheckCarrier(c, *account, body.EventBucket[0], account->username)) {
    return Violation(c, *bad);
  }
  TakeAuxiliary(c, *account, body.EventBucket[0]);
  return StatusReply(200);
}

// Checks the proof, the container, the email code and the name before anything is stored. Only the
// profile event enters the journal; the account event just delivers its auxiliary parts. The code,
// the proofs and the name change after the journal has accepted the profile, so a refusal up to
// there leaves them as they were.
Reply ChangeUsername(Call& c) {
  std::string code;
  // The result holds either a finished refusal, which is passed on, or the record of the account
  // the proof was made for.
  auto taken = TakeAccountProof(c, false, "emailconfirmcode", &code);
  if (auto* refused = std::get_if<Reply>(&taken)) return std::move(*refused);
  AccountRecord& account = *std::get<AccountRecord*>(taken);
  // A proof can be good for an account other than the session's, so the two are compared before
  // the body is read.
  if (account.hash != c.session->account) {
    return Refusal(400, "Invalid username or password");
  }
  container::Container body;
  if (auto bad = ReadBody(c, body)) return Violation(c, *bad);
  if (!body.BytesData.empty()) return Violation(c, "named values sent");
  if (body.EventBucket.size() != 2) return Violation(c, "not an account and a profile event");
  if (auto bad = HintsAreTheServers(c, body)) return Violation(c, *bad);
  const events::Event& carrier = body.EventBucket[0];
  if (carrier.EventType() != kinds::EventPartAccount) return Violation(c, "no account event first");
  // The name is taken from the carrier itself, so the name comparison in CheckCarrier cannot fail
  // here. Its checks of parent, token, hash and keys still count, and the profile event has to
  // repeat this name.
  const std::string username = carrier.As<events::EventPartAccount>()->Username;
  if (auto bad = CheckCarrier(c, account, carrier, username)) return Violation(c, *bad);
  events::Event& profile = body.EventBucket[1];
  const auto* item = profile.As<events::EventPartProfile>();
  if (item == nullptr || item->Item != "username" || item->Content != username) {
    return Violation(c, "the second event is not the new name's \"username\" profile event");
  }

  // Stays null for a name that is not an email address, which needs no code. Otherwise it points
  // at the code's entry, so that the code can be marked used once the change has gone through; a
  // refused change does not spend it.
  EmailCode* confirmed = nullptr;
  if (util::IsEmailAddress(username)) {
    auto it = c.s.creations.email_codes.find(username);
    // An address without a code, a spent code and a wrong code all get the same reply.
    if (it == c.s.creations.email_codes.end() || it->second.used || code != it->second.code) {
      return Refusal(400, "Invalid email confirmation code");
    }
    confirmed = &it->second;
  }
  // Finding the account itself is no conflict, so sending the current name again is not refused
  // here.
  if (AccountRecord* holder = AccountNamed(c.s, username); holder != nullptr && holder != &account) {
    return Refusal(400, "Username already taken");
  }

  Journal& journal = c.s.journal;
  auto view = journal.store().ViewFor(account.hash);
  // The event needs the account's view and the server's stamp before it is verified. The event is
  // given a bare pointer, so the view has to stay alive through Verify and Add.
  profile.SetBackend(view.get());
  journal.Stamp(profile);
  auto verified = profile.Verify();
  // A failed verification skips Add and is turned into the same result type, so one check below
  // answers both failures.
  Result<size_t> added = verified ? journal.Add(profile) : Result<size_t>(Fail(verified.error()));
  if (!added) return Refusal(400, added.error().Text());
  if (confirmed != nullptr) confirmed->used = true;
  TakeAuxiliary(c, account, carrier);
  account.username = username;
  c.s.changed.notify_all();  // the profile reaches every device through its poll, the sender's too
  return StatusReply(200);
}

// The arguments travel in the query, which is why a body is a violation. The name must be the
// account's current one, so after a rename the old name no longer works.
Reply SetAccountLock(Call& c) {
  if (!c.req.body.empty()) return Violation(c, "a body on set-account-lock");
  std::map<std::string, std::string> q;
  for (const auto& [name, value] : c.log.query) {
    if (name != "username" && name != "lockType") return Violation(c, "unexpected query name " + name);
    if (!q.emplace(name, value).second) return Violation(c, name + " sent more than once");
  }
  // Other names and repeats were refused above, so two entries mean that both names are present.
  if (q.size() != 2) return Violation(c, "username or lockType missing");
  const AccountRecord* account = c.s.directory.FindAccount(c.session->account);
  if (account == nullptr || q["username"] != account->username) {
    return Violation(c, "username is not the session account's current name");
  }
  const std::string& type = q["lockType"];
  // One leading minus is allowed: "-2" passes, while "1-2" and "+1" fail on a character that is no
  // digit. A lone "-" leaves nothing to search after the sign and would pass, hence the separate
  // test.
  const bool decimal = !type.empty() &&
                       type.find_first_not_of("0123456789", type[0] == '-' ? 1 : 0) ==
                           std::string::npos &&
                       type != "-";
  if (!decimal) return Violation(c, "lockType is not decimal");
  c.s.identity.locks[account->hash] = std::stoll(type);
  return StatusReply(200);
}

// Merges the changes into the account's map and marks its devices as owed the result, which
// TakeAccountPreferencesEntry later hands out. Every value is checked before the first write, so a
// violation leaves the map unchanged.
Reply SetAccountPreferences(Call& c) {
  container::Container body;
  if (auto bad = ReadBody(c, body)) return Violation(c, *bad);
  if (!body.EventBucket.empty()) return Violation(c, "events on set-account-preferences");
  for (const auto& [name, value] : body.BytesData) {
    if (name != "SetPreferences" && name != "ClearPreferences") {
      return Violation(c, "unexpected entry " + name);
    }
  }
  nlohmann::json set, clear;
  // Both entries have to be present even when one has nothing to say; for ClearPreferences a JSON
  // null will do.
  if (!body.GetJSON("SetPreferences", set) || !body.GetJSON("ClearPreferences", clear)) {
    return Violation(c, "SetPreferences or ClearPreferences missing or not JSON");
  }
  if (!set.is_object()) return Violation(c, "SetPreferences is no object");
  if (!clear.is_null() && !clear.is_array()) return Violation(c, "ClearPreferences is no array");
  for (const auto& [k, v] : set.items()) {
    if (!v.is_string()) return Violation(c, "SetPreferences value of " + k + " is no text");
  }
  // Null is read as an empty list here.
  for (const auto& v : clear.is_null() ? nlohmann::json::array() : clear) {
    if (!v.is_string()) return Violation(c, "ClearPreferences holds a value that is no text");
  }
  auto& prefs = c.s.identity.account_preferences[c.session->account];
  // Values are set before names are cleared, so a name in both ends up removed: setting a and b
  // while clearing b leaves only a.
  for (const auto& [k, v] : set.items()) prefs[k] = v.get<std::string>();
  if (clear.is_array()) {
    for (const auto& v : clear) prefs.erase(v.get<std::string>());
  }
  // The sending device is owed the map as well, not just the others.
  for (const DeviceRecord* d : c.s.directory.DevicesOf(c.session->account)) {
    c.s.identity.preferences_owed.insert(d->hash);
  }
  c.s.changed.notify_all();
  return StatusReply(200);
}

Reply SetDeviceAuthorized(Call& c) {
  container::Container body;
  if (auto bad = ReadBody(c, body)) return Violation(c, *bad);
  if (!body.EventBucket.empty()) return Violation(c, "events on set-device-authorized");
  // Two entries, both found by name below, leave no room for an unexpected third.
  if (body.BytesData.size() != 2) return Violation(c, "not exactly DeviceHashID and Authorized");
  auto [device_id, has_device] = body.GetBytes("DeviceHashID");
  auto [authorized, has_authorized] = body.GetBytes("Authorized");
  if (!has_device || !has_authorized) return Violation(c, "DeviceHashID or Authorized missing");
  if (authorized.size() != 1 || (authorized[0] != '\0' && authorized[0] != '\1')) {
    return Violation(c, "Authorized is not one byte 0 or 1");
  }
  DeviceRecord* device = c.s.directory.FindDevice(device_id);
  // A device of another account gets the same reply as one that does not exist, so the sender
  // cannot tell them apart.
  if (device == nullptr || device->account != c.session->account) {
    return Refusal(400, "unknown device");
  }
  const uint64_t now = static_cast<uint64_t>(quortime::MillisecondsSinceUnix(c.s.Now()));
  // Only the time that belongs to the new state is written; the other keeps its earlier value.
  // Sending the current state again still moves its time forward.
  device->authorized = authorized[0] == '\1';
  (device->authorized ? device->reauthorized : device->deauthorized) = now;
  return StatusReply(200);
}

// A device is known by the hash of its event, so a new name means a new event and a new id. After
// the journal accepts the event, the directory record, the live sessions and the pending
// acknowledgements are all moved to that id; one left behind would still point at the old device.
Reply SetDeviceName(Call& c) {
  DeviceRecord* device = c.s.directory.FindDevice(c.session->device);
  const AccountRecord* account = c.s.directory.FindAccount(c.session->account);
  if (device == nullptr || account == nullptr) return Refusal(400, "unknown device");
  container::Container body;
  if (auto bad = ReadBody(c, body)) return Violation(c, *bad);
  if (!body.BytesData.empty()) return Violation(c, "named values sent");
  if (body.EventBucket.size() != 1 || body.EventBucket[0].EventType() != kinds::EventPartDevice) {
    return Violation(c, "the container does not hold exactly one device event");
  }
  events::Event& ev = body.EventBucket[0];
  const auto* part = ev.As<events::EventPartDevice>();
  if (ev.Header.ParentHash != account->hash) return Violation(c, "the device is not the account's");
  // The author has to be a key ring that the journal assigns to this same account.
  if (c.s.journal.AccountOfKeyRing(ev.Header.AuthorHash) != account->hash) {
    return Violation(c, "the device is not signed by the account's key ring");
  }
  // A rename keeps the device's key; another key would be another device.
  if (part->AuthPubKey != device->auth_pub_key) {
    return Violation(c, "the device event carries another key than the session device's");
  }
  // Exactly the hints of the signing key ring and of the account.
  std::map<Bytes, Bytes> wanted;
  for (const Bytes& hash : {ev.Header.AuthorHash, account->hash}) {
    if (const JournalEntry* e = c.s.journal.Find(hash)) wanted[hash] = e->event.Header.Auxiliary.ServerHint;
  }
  std::map<Bytes, Bytes> sent(body.ServerHints.entries().begin(), body.ServerHints.entries().end());
  // Comparing the maps refuses a missing hint as well as an extra or wrong one.
  if (sent != wanted) return Violation(c, "hints are not exactly the key ring's and the account's");

  Journal& journal = c.s.journal;
  auto view = journal.store().ViewFor(account->hash);
  ev.SetBackend(view.get());
  journal.Stamp(ev);
  // As in ChangeUsername, the view and the stamp are in place before the event is verified, and
  // only a verified event is added.
  auto verified = ev.Verify();
  Result<size_t> added = verified ? journal.Add(ev) : Result<size_t>(Fail(verified.error()));
  if (!added) return Refusal(400, added.error().Text());
  // Copied before the rename, because the loops below still have to recognise the id the device
  // had.
  const Bytes old_id = device->hash;
  const Bytes new_id = ev.Footer.Hash;
  device->name = part->DeviceName;
  if (!c.s.directory.RenameDevice(old_id, new_id)) return Refusal(400, "device id taken");
  // The device's sessions and the poll replies it has yet to acknowledge follow it.
  for (const Bytes& token : c.s.sessions.LiveTokens()) {
    Session* session = c.s.sessions.FindLive(token);
    if (session->device == old_id) session->device = new_id;
  }
  for (auto& [ack, pending] : c.s.acks) {
    if (pending.device == old_id) pending.device = new_id;
  }
  // The log entry for this call then names the device by the id it has from now on.
  c.log.device = new_id;
  // The sender gets the event back as the journal stored it, with the server's stamp, found at the
  // index Add returned.
  return Reply{200, {}, journal.entries()[*added].event.Serialize()};
}

Reply SetDeviceNotifyToken(Call& c) {
  DeviceRecord* device = c.s.directory.FindDevice(c.session->device);
  if (device == nullptr) return Refusal(400, "unknown device");
  // The body is the token, taken byte for byte without a container around it; an empty body stores
  // an empty token.
  device->notify_token = c.req.body;
  return StatusReply(200);
}

}  // namespace

// Without this, a plain profile event could announce a new name without the proof, the email code
// and the taken-name check of ChangeUsername. Events of other kinds and profile items of other
// names pass.
std::optional<Reply> RefuseUsernameProfile(const events::EventBucket& events) {
  for (const events::Event& ev : events) {
    const auto* profile = ev.As<events::EventPartProfile>();
    if (profile != nullptr && profile->Item == "username") {
      return Refusal(400, "username is changed with change-username");
    }
  }
  return std::nullopt;
}

std::optional<Bytes> TakeAccountPreferencesEntry(ServerState& s, BytesView device) {
  auto it = s.identity.preferences_owed.find(device);
  if (it == s.identity.preferences_owed.end()) return std::nullopt;
  // The debt is cleared before the device is looked up, so an entry for a device that is gone is
  // dropped instead of being tried again.
  s.identity.preferences_owed.erase(it);
  const DeviceRecord* d = s.directory.FindDevice(device);
  if (d == nullptr) return std::nullopt;
  nlohmann::json entry = nlohmann::json::object();
  // The whole map is sent, not the last change, so a device that missed several changes catches up
  // with one entry. A map with nothing left in it gives an empty object.
  for (const auto& [k, v] : s.identity.account_preferences[d->account]) entry[k] = v;
  const std::string text = entry.dump();
  return Bytes(text.begin(), text.end());
}

// The handlers use the call's session without a null check, so a row added here needs a scope that
// guarantees one.
std::vector<Action> IdentityActions() {
  return {
      {"POST", "action/account/update-top-level-secrets", Scope::kAccount, false,
       UpdateTopLevelSecrets},
      {"POST", "action/account/change-username", Scope::kAccount, false, ChangeUsername},
      {"POST", "action/account/set-account-lock", Scope::kAccount, false, SetAccountLock},
      {"POST", "action/account/set-account-preferences", Scope::kAccount, false,
       SetAccountPreferences},
      {"POST", "action/account/set-device-authorized", Scope::kAccount, false,
       SetDeviceAuthorized},
      {"POST", "action/account/set-device-name", Scope::kAccount, false, SetDeviceName},
      {"POST", "action/account/set-device-notify-token", Scope::kAccount, false,
       SetDeviceNotifyToken},
  };
}

}  // namespace quor::loopback
