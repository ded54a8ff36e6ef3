#pragma once

// The accounts and devices the loopback server knows, with what it has handed each device:
// the events delivered to it, the sync deltas it was given, the authentication tokens it
// has used. Not locked: the server guards it.

#include "quorlib/util/bytes.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quor::loopback {

struct DeviceRecord {
  Bytes hash;  // of the device event
  Bytes hint;
  Bytes account;
  Bytes auth_pub_key;  // the device event's authentication key
  std::string name, platform, os_release;
  uint64_t created = 0;  // server time of the device event

  std::set<Bytes> auth_tokens;   // AuthTokens of its authentications so far
  // By event index: in a poll reply it acknowledged, or seeded to it. What it sent counts
  // only once acknowledged: its store may have lost the reply to the sending request.
  std::vector<bool> delivered;
  // Where the poll's search for undelivered events starts: in the account's visible set of
  // this epoch (VisibleSets), every event before this position has been delivered.
  uint64_t visible_epoch = 0;
  size_t visible_delivered = 0;
  std::set<std::string> deltas;  // Delta values given to it
  bool acknowledged = false;     // it has acknowledged a poll reply

  // Set by the account's settings actions (set-device-authorized, -notify-token).
  bool authorized = true;
  uint64_t deauthorized = 0, reauthorized = 0;  // server times, 0 for never
  std::string notify_token;

  bool Delivered(size_t index) const { return index < delivered.size() && delivered[index]; }
  void MarkDelivered(size_t index) {
    if (delivered.size() <= index) delivered.resize(index + 1, false);
    delivered[index] = true;
  }
};

struct AccountRecord {
  Bytes hash;  // of the account event
  Bytes hint;
  // The current user name: the account's "username" profile item when it has one, else the
  // account event's.
  std::string username;
  std::vector<Bytes> devices;  // device hashes, in order of registration
};

class Directory {
 public:
  // Registers an account; an account registered before is replaced.
  AccountRecord& AddAccount(AccountRecord account);
  // Registers a device of a registered account (which must exist).
  DeviceRecord& AddDevice(DeviceRecord device);
  AccountRecord* FindAccount(BytesView hash);
  // The account whose current user name is `username`, or nullptr.
  const AccountRecord* FindAccountByName(std::string_view username) const;
  DeviceRecord* FindDevice(BytesView hash);
  // The device `old_hash` takes `new_hash` as its id (its place in its account's list
  // kept, the record not moved); false when there is no such device or the new id is taken.
  bool RenameDevice(BytesView old_hash, BytesView new_hash);
  // The devices of `account`, in order of registration.
  std::vector<const DeviceRecord*> DevicesOf(BytesView account) const;

 private:
  std::map<Bytes, AccountRecord, std::less<>> accounts_;
  std::map<Bytes, DeviceRecord, std::less<>> devices_;
};

}  // namespace quor::loopback
