#pragma once

// What the loopback server keeps for account creation: the e-mail confirmation codes it has
// issued, and the secrets of each account's password proof that the account event carried
// (kept for the account authentication of device creation). Not locked: the server guards
// it. Internal to the server.

#include "quorlib/util/bytes.h"

#include <map>
#include <set>
#include <string>

namespace quor::loopback {

struct EmailCode {
  std::string code;
  bool used = false;
};

// The auxiliary parts of an account event.
struct AccountProof {
  Bytes wrapped_level2_secret;  // EncryptedLevel2SecretKey
  Bytes auth_pub_key;           // the password-derived authentication public key
};

struct Creations {
  // The newest code issued per user name.
  std::map<std::string, EmailCode, std::less<>> email_codes;
  // By account hash.
  std::map<Bytes, AccountProof, std::less<>> proofs;

  // Device creation. Authentication tokens of account proofs taken so far.
  std::set<Bytes> spent_auth_tokens;
  // A proof a bootstrap took that the creation following it on the same session may take
  // once more: by session token, the account hash and the token.
  std::map<Bytes, std::pair<Bytes, Bytes>, std::less<>> open_proofs;
  // When set, the bootstrap reply carries the account's device events too, and the reply of
  // create-device-from-device the established device's event first.
  bool device_events_in_replies = false;
};

}  // namespace quor::loopback
