#include "quorapp/upload/upload_manager.h"

namespace quor::upload {

Result<UploadManager> StartUploadManager(
    std::stop_token,
    std::shared_ptr<client_backend::ClientBackend>,
    std::shared_ptr<transport::TransporterSession>,
    std::shared_ptr<client_backend::NotificationQueue>) {
  UploadManager m;
  m.chan = std::make_shared<Channel<std::shared_ptr<client_backend::AttachmentUploadRow>>>(kUploadQueueCapacity);
  m.canceler = cancel::NewCanceler();
  return m;
}

}  // namespace quor::upload
