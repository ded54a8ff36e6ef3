#pragma once

// The download manager of an account: its queue of pending downloads, read by its workers, and
// its cancel registry.
//
// A stand-in until attachment transfer exists: StartDownloadManager makes the queue and the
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
struct AttachmentDownloadRow;
}  // namespace quor::client_backend
namespace quor::transport {
class TransporterSession;
}  // namespace quor::transport

namespace quor::download {

// The send side of the download queue; a put waits while the queue is full.
using DownloadManagerChan = std::shared_ptr<Channel<std::shared_ptr<client_backend::AttachmentDownloadRow>>>;

// The queue's capacity.
inline constexpr size_t kDownloadQueueCapacity = 1024;

// What StartDownloadManager returns.
struct DownloadManager {
  DownloadManagerChan chan;
  std::shared_ptr<cancel::Canceler> canceler;
};

// Starts the download manager of the account whose store is `backend`: its workers end when
// `halt` is stopped and put their notices on `notify`. For now it makes an empty queue
// of kDownloadQueueCapacity places and a Canceler, and never fails.
Result<DownloadManager> StartDownloadManager(
    std::stop_token halt,
    std::shared_ptr<client_backend::ClientBackend> backend,
    std::shared_ptr<transport::TransporterSession> session,
    std::shared_ptr<client_backend::NotificationQueue> notify);

}  // namespace quor::download
