#pragma once

// The upload manager of an account: its queue of pending uploads, read by its workers, and
// its cancel registry.
//
// A stand-in until attachment transfer exists: StartUploadManager makes the queue and the
// registry and starts nothing. Rows put on the queue stay there.

#include <cstddef>
#include <memory>
#include <stop_token>

#include "quorapp/cancel/canceler.h"
#include "quorapp/client_backend/txmanager/notify_info.h"
#include "quorlib/chan/channel.h"
#include "quorlib/quorerr/error.h"

namespace quor::client_backend {
class ClientBackend;
struct AttachmentUploadRow;
}  // namespace quor::client_backend
namespace quor::transport {
class TransporterSession;
}  // namespace quor::transport

namespace quor::upload {

// The send side of the upload queue; a put waits while the queue is full.
using UploadManagerChan = std::shared_ptr<Channel<std::shared_ptr<client_backend::AttachmentUploadRow>>>;

// The queue's capacity.
inline constexpr size_t kUploadQueueCapacity = 1024;

// What StartUploadManager returns.
struct UploadManager {
  UploadManagerChan chan;
  std::shared_ptr<cancel::Canceler> canceler;
};

// Starts the upload manager of the account whose store is `backend`: its workers end when
// `halt` is stopped and put their notices on `notify`. For now it makes an empty queue
// of kUploadQueueCapacity places and a Canceler, and never fails.
Result<UploadManager> StartUploadManager(
    std::stop_token halt,
    std::shared_ptr<client_backend::ClientBackend> backend,
    std::shared_ptr<transport::TransporterSession> session,
    std::shared_ptr<client_backend::NotificationQueue> notify);

}  // namespace quor::upload
