// SetDeviceName: the own device's new name, sent as a new device event signed by the
// account's key ring. The event's hash becomes the device's id: once the server has it,
// the local device row and the read markers of the old id follow it.

#include "quorapp/app/accounts/device_proof.h"
#include "quorapp/app/app_impl.h"
#include "quorapp/app/local_write.h"
#include "quorapp/app/requests.h"
#include "quorapp/construct/construct.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorlib/events/device.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/hex.h"

namespace quor::quorapp {

namespace {

class setDeviceNameRequest final : public RemoteRequestOf<void> {
 public:
  setDeviceNameRequest(ReplyChan<void> reply, Bytes old_device, events::Event event)
      : RemoteRequestOf(std::move(reply)),
        oldDeviceID(std::move(old_device)),
        deviceEvent(std::move(event)) {}
  std::string Name() const override { return "SetDeviceName"; }
  bool LocalRead(const dispatch::DispatcherInternal&) override { return true; }

  // Only the key ring's and the account's hints go with the event.
  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    QUOR_TRY_ASSIGN(auto key_ring, internal.Backend->MyKeyRingRow());
    QUOR_TRY_ASSIGN(auto account, internal.Backend->GetLocalAccountRow());
    transport::HTTPTaskArgs args;
    args.API = "set-device-name";
    args.Method = "POST";
    args.Event = &deviceEvent;
    args.ExtraHints = {static_cast<const client_backend::Row*>(key_ring.get()),
                      static_cast<const client_backend::Row*>(account.get())};
    // The store gathers nothing for a device event; the transporter asks for one.
    args.Backend = internal.Backend.get();
    return internal.Transporter->NewForegroundTask(args);
  }

  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    Reply(LocalWriteReply<void>(reply, [&]() -> Result<void> {
      Result<void> updated = updateLocalDeviceAndHWM(*internal.Backend);
      // The server knows the device by its new id only, whatever the local update did: the
      // next session must be proven under that id.
      renewDeviceProof(internal, "SetDeviceName", {.deviceHashID = deviceEvent.Footer.Hash});
      QUOR_TRY(updated);
      quorlog::Logf("SetDeviceName successful");
      return Ok();
    }));
  }

 private:
  // The device row takes the new id and name, and read markers of the old id name the new
  // one. The write commits on every way out: after a failure of the second update the row
  // keeps the server's new id.
  Result<void> updateLocalDeviceAndHWM(client_backend::ClientBackend& store) {
    QUOR_TRY_ASSIGN(std::unique_ptr<client_backend::WriteTx> tx, store.StartWriteTransaction());
    Result<void> updated = update(*tx);
    Result<void> closed = tx->Close();
    if (!updated) return updated;
    return closed;
  }

  Result<void> update(client_backend::WriteTx& tx) {
    const Bytes& new_id = deviceEvent.Footer.Hash;
    const std::string& name = deviceEvent.As<events::EventPartDevice>()->DeviceName;
    QUOR_TRY_ASSIGN(dbutil::ExecResult device,
                    tx.Exec("update local_device set id = ?, name = ?",
                            {dbutil::Blob(new_id), dbutil::Text(name)}));
    if (device.rows_affected == 0) return Fail("updateLocalDevice 0 rows affected");
    QUOR_TRY(tx.Exec("update channel_hwm set device = ? where device = ?",
                     {dbutil::Blob(new_id), dbutil::Blob(oldDeviceID)}));
    return Ok();
  }

  Bytes oldDeviceID;
  events::Event deviceEvent;
};

}  // namespace

Result<apptypes::DeviceListPubData> quorAppImpl::getDeviceData(const Bytes& device_id) {
  QUOR_TRY_ASSIGN(std::vector<apptypes::DeviceListPubData> devices, GetDevices());
  for (apptypes::DeviceListPubData& d : devices) {
    if (d.DeviceID == device_id) return std::move(d);
  }
  return Failf("unknown device %s", util::HexLower(device_id).c_str());
}

Result<void> quorAppImpl::SetDeviceName(const std::string& device_name) {
  const Bytes old_device = DevicePubID();
  QUOR_TRY_ASSIGN(apptypes::DeviceListPubData own, getDeviceData(old_device));
  QUOR_TRY_ASSIGN(auto backend, backendFor("SetDeviceName"));
  QUOR_TRY_ASSIGN(events::Event event,
                  construct::DeviceEvent(*backend, AccountPubID(), device_name, own.Platform,
                                         own.OSRelease, own.DeviceAuthPubKey));
  return SubmitRemote<setDeviceNameRequest>(*this, "SetDeviceName", [&](auto reply) {
    return new setDeviceNameRequest(std::move(reply), old_device, std::move(event));
  });
}

}  // namespace quor::quorapp
