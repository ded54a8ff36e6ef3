#include "quorapp/download/download_manager.h"

namespace quor::download {

Result<DownloadManager> StartDownloadManager(
    std::stop_token,
    std::shared_ptr<client_backend::ClientBackend>,
    std::shared_ptr<transport::TransporterSession>,
    std::shared_ptr<client_backend::NotificationQueue>) {
  DownloadManager m;
  m.chan = std::make_shared<Channel<std::shared_ptr<client_backend::AttachmentDownloadRow>>>(kDownloadQueueCapacity);
  m.canceler = cancel::NewCanceler();
  return m;
}

}  // namespace quor::download
