#pragma once

// What device creation and device-to-device provisioning share when they store the events
// of the server's replies in the new store.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/types/http_response.h"
#include "quorlib/events/bucket.h"
#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <memory>
#include <string>

namespace quor::quorapp {

// Stores in `tx` the built-in server event of `server` ("tx.StoreEvent failed: %s"), then the
// events of `bucket` in order, each logged as "Storing event % x" with its hash ("#%d
// tx.StoreEvent failed: %s", the zero-based place). A device event is stored only when its
// hash is `own`: the store makes the first device event it takes the local device, and that
// must be the new device, never another device of the account the server sent along.
Result<void> StoreReplyEvents(client_backend::ClientBackend& store, client_backend::WriteTx& tx,
                              const std::string& server, const events::EventBucket& bucket,
                              BytesView own);

// The server's copy of the new device (the reply's body, one serialized event): its hint
// (only) copied into `device`, which is then stored in `tx` with the device's signing key
// ("tx.StoreEvent failed: %s", "deviceSignKeyPair.Export failed: %s", "tx.StoreSecret
// failed: %s"). The copy's hint.
Result<Bytes> createLocalDeviceOK(events::Event& device, apptypes::HTTPResponse& reply,
                                  client_backend::ClientBackend& store, client_backend::WriteTx& tx,
                                  const signkeypair::SignKeyPair& device_key);

// The write of a device creation: discarded on every failure, closed (committed) on every
// way out.
class DeviceWrite {
 public:
  explicit DeviceWrite(std::unique_ptr<client_backend::WriteTx> tx) : tx_(std::move(tx)) {}
  ~DeviceWrite() { (void)Close(); }
  DeviceWrite(const DeviceWrite&) = delete;
  DeviceWrite& operator=(const DeviceWrite&) = delete;
  client_backend::WriteTx& tx() { return *tx_; }
  // Everything written so far goes.
  void Discard();
  Result<void> Close();

 private:
  std::unique_ptr<client_backend::WriteTx> tx_;
  bool closed_ = false;
};

}  // namespace quor::quorapp
