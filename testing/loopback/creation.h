#pragma once

// What the loopback server keeps for account creation: the e-mail confirmation codes it has
// issued, and the secrets of each account's password proof that the account event carried
// (kept for the account authentication of device creation). Not locked: the server guards
// it. Internal to the server.

#include "quorlib/util/bytes.h"

#include <map>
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
};

}  // namespace quor::loopback
