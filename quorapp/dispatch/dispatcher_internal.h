#pragma once

// DispatcherInternal: the per-account context handed to every request the dispatcher runs.
//
// Account start-up builds it once, the application object owns it (through a shared
// pointer), and every task of the dispatcher reads it; nobody changes it after
// StartDispatcher. The fields keep the system's names.

#include "quorapp/download/download_manager.h"
#include "quorapp/types/account_identifier.h"
#include "quorapp/upload/upload_manager.h"
#include "quorlib/util/bytes.h"

#include <memory>
#include <stop_token>

namespace quor::client_backend {
class ClientBackend;
}  // namespace quor::client_backend
namespace quor::storage {
class AccountSecretStorage;
}  // namespace quor::storage
namespace quor::transport {
class Transporter;
}  // namespace quor::transport
namespace quor::seq {
class Sequencer;
}  // namespace quor::seq

namespace quor::dispatch {

struct DispatcherInternal {
  // The local account.
  apptypes::AccountIdentifier AccountIdentifier;
  // Server hints of the account event, this device's event and the account's key ring.
  Bytes AccountServerHint;
  Bytes DeviceServerHint;
  Bytes KeyRingServerHint;
  // The account's open local store.
  std::shared_ptr<client_backend::ClientBackend> Backend;
  // The application object's server transport.
  std::shared_ptr<transport::Transporter> Transporter;
  // Where the account's level-2 secret is kept.
  std::shared_ptr<storage::AccountSecretStorage> AccountSecretStorage;
  // The transfer queues and their cancel registries.
  upload::UploadManagerChan UploadManagerChan;
  std::shared_ptr<cancel::Canceler> UploadCanceler;
  download::DownloadManagerChan DownloadManagerChan;
  std::shared_ptr<cancel::Canceler> DownloadCanceler;
  // The account's halt signal: a request that waits (a hand-over to a full transfer
  // queue) ends on it.
  std::stop_token Halt;
  // Orders the account's change notices against its requests.
  std::shared_ptr<seq::Sequencer> Sequencer;
};

}  // namespace quor::dispatch
