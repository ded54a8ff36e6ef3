#pragma once

// The account's device list as the server sends it: a JSON array of device records whose
// members are the field names (matched without regard to case); bytes travel as standard
// base64 texts, times as unsigned milliseconds.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quor::types {

// One device of the account.
struct DeviceListPubData {
  Bytes DeviceID;
  uint64_t ServerCreationTime = 0;
  uint64_t ServerDeletionTime = 0;  // 0 if none
  std::string DeviceName;
  Bytes DeviceAuthPubKey;
  uint64_t DeauthorizedTime = 0;  // 0 if none
  uint64_t ReauthorizedTime = 0;  // 0 if none
  std::string Platform;
  std::string OSRelease;
  std::string NotifyToken;
  std::string Status;

  friend bool operator==(const DeviceListPubData&, const DeviceListPubData&) = default;
};

// Reads a JSON array of device records; null gives the empty list, members the record
// lacks are ignored. Errors name the parser's or decoder's cause (see json_record.h).
Result<std::vector<DeviceListPubData>> UnmarshalDeviceList(std::string_view json);

}  // namespace quor::types
