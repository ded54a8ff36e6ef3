#pragma once

// The upload manager of an open account: the pending rows of the store's upload queue
// mirrored into an in-memory queue, worked by three tasks "uploadWorker-001" to "-003".
// A worker takes one row at a time, checks its plaintext file once, then runs the chunk
// step (upload_step.h) until the upload is done, fails, is cancelled or the account halts,
// waiting on the manager's clock when the step asks for a delay. Notices go to the sink.
//
// Use by the account start-up:
//   auto m = upload::StartUploadManager(halt, backend, session, clock, sink);
//   internal.UploadManagerChan = (*m)->Chan();  internal.UploadCanceler = (*m)->Canceler();
// and at the account's stop: close the halt signal, then destroy the manager (or call
// Join), which waits for the workers to end. A request in flight is cut by the halt.

#include "quorapp/cancel/canceler.h"
#include "quorapp/upload/notices.h"
#include "quorlib/chan/channel.h"
#include "quorlib/chan/clock.h"
#include "quorlib/quorerr/error.h"

#include <cstddef>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace quor::client_backend {
class ClientBackend;
struct AttachmentUploadRow;
}  // namespace quor::client_backend
namespace quor::transport {
class TransporterSession;
}  // namespace quor::transport

namespace quor::upload {

// The send side of the upload queue; a put waits while the queue is full.
using UploadManagerChan =
    std::shared_ptr<Channel<std::shared_ptr<client_backend::AttachmentUploadRow>>>;

// The queue's capacity while fewer pending rows than this are loaded at start; otherwise
// the number loaded plus one.
inline constexpr size_t kUploadQueueCapacity = 1024;
// The number of workers.
inline constexpr int kUploadWorkers = 3;

class UploadManager {
 public:
  UploadManager(const UploadManager&) = delete;
  UploadManager& operator=(const UploadManager&) = delete;
  // Joins the workers: call it after the halt signal has closed.
  ~UploadManager();

  const UploadManagerChan& Chan() const { return chan_; }
  const std::shared_ptr<cancel::Canceler>& Canceler() const { return canceler_; }
  // Waits until every worker has ended (they end with the halt signal).
  void Join();

 private:
  friend Result<std::unique_ptr<UploadManager>> StartUploadManager(
      std::stop_token, std::shared_ptr<client_backend::ClientBackend>,
      std::shared_ptr<transport::TransporterSession>, std::shared_ptr<Clock>, UploadNoticeSink);
  UploadManager() = default;

  UploadManagerChan chan_;
  std::shared_ptr<cancel::Canceler> canceler_;
  std::vector<std::thread> workers_;
};

// Loads the pending rows ("EnumerateAttachmentUploadQueueRows failed: %s"), queues them
// oldest first, makes the canceler and then starts the workers.
Result<std::unique_ptr<UploadManager>> StartUploadManager(
    std::stop_token halt, std::shared_ptr<client_backend::ClientBackend> backend,
    std::shared_ptr<transport::TransporterSession> session, std::shared_ptr<Clock> clock,
    UploadNoticeSink notify);

// The body of one worker task; returns when `halt` closes or a step reports Halting.
void uploadWorker(int number, std::stop_token halt, client_backend::ClientBackend& backend,
                  transport::TransporterSession& session, Clock& clock,
                  const UploadNoticeSink& notify,
                  Channel<std::shared_ptr<client_backend::AttachmentUploadRow>>& rows,
                  cancel::Canceler& canceler);

}  // namespace quor::upload
