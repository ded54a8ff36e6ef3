/*
 * Turns the server's JSON text into device records by binding the members of each record to named
 * fields and letting the shared array decoder parse, check and fill them.
 */
#include "quorlib/types/device_list.h"

#include "quorlib/types/json_record.h"

namespace quor::types {
namespace {

// The returned JSONRecord holds pointers into `d`, so `d` must outlive it. Each name is both the
// key to match and the text shown in errors.
JSONRecord DeviceRecord(DeviceListPubData& d) {
  JSONRecord r("DeviceListPubData");
  r.Base64("DeviceID", &d.DeviceID)
      .Uint64("ServerCreationTime", &d.ServerCreationTime)
      .Uint64("ServerDeletionTime", &d.ServerDeletionTime)
      .Text("DeviceName", &d.DeviceName)
      .Base64("DeviceAuthPubKey", &d.DeviceAuthPubKey)
      .Uint64("DeauthorizedTime", &d.DeauthorizedTime)
      .Uint64("ReauthorizedTime", &d.ReauthorizedTime)
      .Text("Platform", &d.Platform)
      .Text("OSRelease", &d.OSRelease)
      .Text("NotifyToken", &d.NotifyToken)
      .Text("Status", &d.Status);
  return r;
}

}  // namespace

Result<std::vector<DeviceListPubData>> UnmarshalDeviceList(std::string_view json) {
  // The array type text is used when the whole value has the wrong kind, the record's own name
  // when an element does.
  return DecodeRecordArrayText<DeviceListPubData>(json, "[]DeviceListPubData", DeviceRecord);
}

}  // namespace quor::types
