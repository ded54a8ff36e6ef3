#pragma once

// What the loopback server keeps for the account settings actions: account locks and
// account preferences, with the devices owed the preferences in their next poll. Not
// locked: the server guards it. Internal to the server.

#include "quorlib/util/bytes.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace quor::loopback {

struct IdentityState {
  std::map<Bytes, int64_t, std::less<>> locks;  // lock type by account
  std::map<Bytes, std::map<std::string, std::string>, std::less<>> account_preferences;
  std::set<Bytes, std::less<>> preferences_owed;  // device hashes
};

}  // namespace quor::loopback
