// Session actions: start-new-session, end-session and the device's proof that binds a
// session to its account and device (authenticate-device).

#include "quorlib/signkeypair/sign.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/canonical.h"
#include "testing/loopback/account_proof.h"
#include "testing/loopback/actions.h"
#include "testing/loopback/wire.h"

#include <nlohmann/json.hpp>

#include <set>
#include <variant>

namespace quor::loopback {
namespace {

// The body is the token's raw bytes, not base64. Clients encode it themselves when they send it
// back as Session-Token.
Reply StartNewSession(Call& c) {
  const Session& s = c.s.sessions.Start();
  return Reply{200, {}, s.token};
}

// The token to end comes raw in the body, as this action takes no Session-Token header. An unknown
// token and one that has already ended get the same 409.
Reply EndSession(Call& c) {
  if (!c.s.sessions.End(c.req.body)) return Reply{409, {}, "invalid session"};
  return StatusReply(200);
}

// A refused device proof.
Reply Unauthorized(std::string why) { return Refusal(401, "authentication failed: " + why); }

// The written fields of a device authentication, decoded.
struct DeviceProof {
  Bytes account_server_hint, device_server_hint;
  std::string username;
  Bytes auth_token, auth_pub_key, auth_signature;
};

// The proof in `body`, or what is malformed about it.
std::variant<DeviceProof, std::string> ParseProof(std::string_view body) {
  static const std::set<std::string> kKeys = {
      "account_server_hint", "device_server_hint", "username",
      "auth_token",          "auth_pub_key",       "auth_signature"};
  // With exceptions turned off, broken text such as "[1" comes back as a discarded value and is
  // reported like any other wrong body.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::string("body is not a JSON object");
  std::set<std::string> keys;
  for (const auto& [key, value] : j.items()) {
    if (!kKeys.contains(key)) return "unexpected key " + key;
    if (!value.is_string()) return key + " is not a string";
    keys.insert(key);
  }
  // Every key seen so far is one of kKeys, so equal sizes mean equal sets. A body without
  // "username" stops here with five of six.
  if (keys.size() != kKeys.size()) return std::string("the six keys are not all there");
  DeviceProof p;
  p.username = j["username"].get<std::string>();
  for (auto [key, out] : {std::pair{"account_server_hint", &p.account_server_hint},
                          {"device_server_hint", &p.device_server_hint},
                          {"auth_token", &p.auth_token},
                          {"auth_pub_key", &p.auth_pub_key},
                          {"auth_signature", &p.auth_signature}}) {
    auto bytes = DecodeCanonicalBase64(j[key].get<std::string>());
    if (!bytes) return std::string(key) + " is not standard base64";
    *out = std::move(*bytes);
  }
  // Of the decoded fields only this one has its length checked here. The hints and the key are
  // compared with the stored records later, which settles their length too.
  if (p.auth_token.size() != 32) return std::string("auth_token is not 32 bytes");
  return p;
}

// Malformed headers or JSON are violations and are caught before any lookup. A well-formed proof
// that doesn't fit the records is refused with 401, or 400 for a deauthorized device. Session,
// device and log change only after the last check, so a refused proof leaves no trace in them.
Reply AuthenticateDevice(Call& c) {
  auto account_id = c.req.First("Account-Identifier");
  auto device_id = c.req.First("Device-Identifier");
  if (!account_id || !device_id) return Violation(c, "Account- or Device-Identifier missing");
  auto account_hh = DecodeIdentifier(*account_id);
  auto device_hh = DecodeIdentifier(*device_id);
  if (!account_hh) return Violation(c, "Account-Identifier is not a hash id and hint");
  if (!device_hh) return Violation(c, "Device-Identifier is not a hash id and hint");
  auto parsed = ParseProof(c.req.body);
  if (auto* fault = std::get_if<std::string>(&parsed)) return Violation(c, "proof: " + *fault);
  const DeviceProof& proof = std::get<DeviceProof>(parsed);

  AccountRecord* account = c.s.directory.FindAccount(account_hh->hash);
  if (account == nullptr) return Unauthorized("unknown account");
  DeviceRecord* device = c.s.directory.FindDevice(device_hh->hash);
  // A device that belongs to another account is answered like one that doesn't exist.
  if (device == nullptr || device->account != account->hash) {
    return Unauthorized("unknown device");
  }
  if (!device->authorized) return Refusal(400, "This device is deauthorized");
  // The hint arrives twice, in the header and in the proof, and both copies must match. Only the
  // proof's copy is covered by the signature.
  if (account_hh->hint != account->hint || proof.account_server_hint != account->hint) {
    return Unauthorized("wrong account hint");
  }
  if (device_hh->hint != device->hint || proof.device_server_hint != device->hint) {
    return Unauthorized("wrong device hint");
  }
  // Compares the records found, not the strings: the name must lead to the very account that the
  // header's hash led to.
  if (AccountNamed(c.s, proof.username) != account) return Unauthorized("wrong user name");
  if (proof.auth_pub_key != device->auth_pub_key) return Unauthorized("wrong device key");
  if (device->auth_tokens.contains(proof.auth_token)) {
    return Unauthorized("authentication token used before");
  }
  // The signer must join the same parts in the same order. The token is taken from the session and
  // not from the proof, so a signature made for another session fails.
  Bytes signed_text = util::JoinStringToBeSigned(
      {BytesView(c.session->token), BytesView(types::ServiceDomain),
       BytesView(proof.account_server_hint), BytesView(proof.device_server_hint),
       BytesView(proof.username), BytesView(proof.auth_token), BytesView(proof.auth_pub_key)});
  auto valid = signkeypair::SignVerifyDetached(
      device->auth_pub_key, signed_text, proof.auth_signature, types::DeviceAuthenticationContext);
  if (!valid) return Unauthorized("bad signature");

  // The token is spent only now, so a proof refused above can be sent again with the same one.
  device->auth_tokens.insert(proof.auth_token);
  c.session->authenticated = true;
  c.session->account = account->hash;
  c.session->device = device->hash;
  c.log.account = account->hash;
  c.log.device = device->hash;
  return StatusReply(200);
}

}  // namespace

// AuthenticateDevice dereferences c.session and so needs kSession. The other two run without one:
// the first creates it, the second finds it by its body.
std::vector<Action> SessionActions() {
  return {
      {"GET", "action/start-new-session", Scope::kNoSession, true, StartNewSession},
      {"POST", "action/end-session", Scope::kNoSession, false, EndSession},
      {"POST", "action/account/authenticate-device", Scope::kSession, true, AuthenticateDevice},
  };
}

}  // namespace quor::loopback
