#pragma once

// The download manager of an account: its queue of pending downloads, the three workers
// that take rows from it and run the download steps, and its cancel registry.

#include "quorapp/cancel/canceler.h"
#include "quorapp/download/download_step.h"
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
struct AttachmentDownloadRow;
}  // namespace quor::client_backend
namespace quor::transport {
class TransporterSession;
}  // namespace quor::transport

namespace quor::download {

// The send side of the download queue; a put waits while the queue is full.
using DownloadManagerChan =
    std::shared_ptr<Channel<std::shared_ptr<client_backend::AttachmentDownloadRow>>>;

// The queue's least capacity; more pending rows at start make it one larger than their
// number, so that loading them never waits.
inline constexpr size_t kDownloadQueueCapacity = 1024;
inline constexpr int kDownloadWorkers = 3;

// The workers' threads; destroying it joins them, so the halt signal must have been stopped
// before.
class DownloadWorkers {
 public:
  DownloadWorkers() = default;
  DownloadWorkers(const DownloadWorkers&) = delete;
  DownloadWorkers& operator=(const DownloadWorkers&) = delete;
  ~DownloadWorkers() { Join(); }
  void Join() {
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  std::vector<std::thread> threads;
};

// What StartDownloadManager returns.
struct DownloadManager {
  DownloadManagerChan chan;
  std::shared_ptr<cancel::Canceler> canceler;
  std::shared_ptr<DownloadWorkers> workers;
};

// Starts the download manager of the account whose store is `backend`: reads
// QuorLocalAttachmentDir ("no QuorLocalAttachmentDir specified") and makes it with its
// parents ("unable to create %s: %s"), loads the pending rows
// ("EnumerateAttachmentDownloadQueueRows failed: %s"), queues them oldest first, then
// starts the workers "downloadWorker-001" to "-003". They end when `halt` is stopped, which
// also cancels a request in flight; their notices go to `notify`, their waits run on
// `clock`. On an error nothing is started.
Result<DownloadManager> StartDownloadManager(std::stop_token halt,
                                             std::shared_ptr<client_backend::ClientBackend> backend,
                                             std::shared_ptr<transport::TransporterSession> session,
                                             NoticeSink notify, std::shared_ptr<Clock> clock);

// The body of one worker (number 1 to 3); returns when `halt` is stopped or a step reports
// Halting.
void downloadWorker(int number, const StepContext& ctx, Clock& clock,
                    Channel<std::shared_ptr<client_backend::AttachmentDownloadRow>>& queue,
                    cancel::Canceler& canceler);

}  // namespace quor::download
