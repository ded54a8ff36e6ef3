/*
 * Sets up an account's downloads: pending rows are loaded from the store into a channel, and
 * worker threads take them from there. Each worker fills a cancel::TransferWorker with callbacks
 * that run processAttachmentDownload step by step and turn the outcome into notices, then hands it
 * to the shared transfer loop. The workers share the channel, the canceler, the backend and the
 * session, while each has its own copy of the StepContext. Everything that can return an error
 * comes before the first thread is started.
 */
#include "quorapp/download/download_manager.h"

#include "quorapp/cancel/transfer_worker.h"
#include "quorapp/client_backend/attachments/attachments.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/quorapperr/quorapperr.h"
#include "quorlib/chan/signal.h"
#include "quorlib/chan/task.h"
#include "quorlib/config/config.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/quortime/duration_text.h"
#include "quorlib/util/hex.h"

#include <sys/stat.h>

#include <filesystem>

namespace quor::download {

namespace {}  // namespace

void downloadWorker(int number, const StepContext& base, Clock& clock,
                    Channel<std::shared_ptr<client_backend::AttachmentDownloadRow>>& queue,
                    cancel::Canceler& canceler) {
  using client_backend::AttachmentDownloadRow;
  // A copy, because the worker name differs per thread while the base context is the same for all
  // of them.
  StepContext ctx = base;
  ctx.worker = Sprintf("downloadWorker-%03d", number);
  auto notice = [&](uint16_t code, const AttachmentDownloadRow& row,
                    std::optional<Error> err = std::nullopt) {
    ctx.notify(DownloadNotice{code, row.Id, 0, std::move(err)});
  };
  // The callbacks below capture locals by reference, so w must not be used after this function
  // returns.
  cancel::TransferWorker<AttachmentDownloadRow> w;
  w.name = ctx.worker;
  w.halt = ctx.halt;
  w.clock = &clock;
  w.rows = &queue;
  w.canceler = &canceler;
  // A finished row is reported as this error value, which is how the loop tells completion from
  // failure.
  w.done = &alreadyDownloaded;
  w.skipped_line = "debug: %s: skipping cancelled download: %s";
  w.cancelled_line = "info: %s: download cancelled (1): %s";
  w.more_line = "ATTACH Still got something to download? continuing";
  w.short_id = [](BytesView id) { return quorlog::ID2String(id); };
  // Called for each row that is started. The returned step copies `run`, so all steps of one row
  // share one fresh ReceivedDigest and the hash can grow from range to range. The row itself is
  // held by reference and must outlive the step.
  w.start_row = [&](const AttachmentDownloadRow& row) {
    StepContext run = ctx;
    run.received = std::make_shared<ReceivedDigest>();
    return [&row, run] {
      StepResult r = processAttachmentDownload(run, row);
      return cancel::WorkerStep{r.delay, std::move(r.err)};
    };
  };
  w.on_cancel = [&](const AttachmentDownloadRow& row) { notice(kNoticeDownloadCancel, row); };
  w.on_done = [&](const AttachmentDownloadRow& row) { notice(kNoticeDownloadComplete, row); };
  w.on_error = [&](const AttachmentDownloadRow& row, const Error& err) {
    notice(kNoticeDownloadError, row, err);
  };
  cancel::RunTransferWorker(w);
}

Result<DownloadManager> StartDownloadManager(std::stop_token halt,
                                             std::shared_ptr<client_backend::ClientBackend> backend,
                                             std::shared_ptr<transport::TransporterSession> session,
                                             NoticeSink notify, std::shared_ptr<Clock> clock) {
  std::string dir = config::Get("QuorLocalAttachmentDir").value_or("");
  if (dir.empty()) return Fail("no QuorLocalAttachmentDir specified");
  // Made with the default mode (the umask applies) when missing; the decrypted files in it
  // are each the owner's only (0600).
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failf("unable to create %s: %s", dir.c_str(), ec.message().c_str());
  client_backend::Attachments atts(*backend);
  auto rows = atts.EnumerateAttachmentDownQueueRows();
  if (!rows) return Fail(rows.error().Wrap("EnumerateAttachmentDownloadQueueRows"));
  // Always greater than the row count: 1023 rows give 1024, 1024 rows give 1025.
  const size_t capacity =
      rows->size() < kDownloadQueueCapacity ? kDownloadQueueCapacity : rows->size() + 1;
  quorlog::Logf("debug: %s: channel capacity = %zu, workers = %d, attachment dir = %s",
                "StartDownloadManager", capacity, kDownloadWorkers, dir.c_str());
  DownloadManager m;
  m.chan =
      std::make_shared<Channel<std::shared_ptr<client_backend::AttachmentDownloadRow>>>(capacity);
  quorlog::Logf("debug: %s: loading %zu existing download requests", "StartDownloadManager",
                rows->size());
  // The result can be ignored: the queue has room for every row, even though no worker is taking
  // any yet.
  for (auto& row : *rows) m.chan->TrySend(row);
  m.canceler = cancel::NewCanceler();
  m.workers = std::make_shared<DownloadWorkers>();
  // The worker name and the digest start out empty; downloadWorker sets the first per thread and
  // the second per row.
  StepContext ctx{"", halt, backend, session, std::move(notify), nullptr};
  for (int i = 1; i <= kDownloadWorkers; ++i) {
    // The lambda holds its own shared pointers, so the channel, canceler and clock live as long as
    // the thread does.
    m.workers->threads.push_back(StartTask(Sprintf("downloadWkr-%d", i),
                                           [i, ctx, clock, chan = m.chan, canceler = m.canceler] {
                                             downloadWorker(i, ctx, *clock, *chan, *canceler);
                                           }));
  }
  return m;
}

}  // namespace quor::download
