/*
 * Starts the upload workers and supplies the callbacks that carry each queued attachment row to
 * its end. StartUploadManager loads the pending rows into a channel, then starts tasks that share
 * this channel and one canceler. Each task runs uploadWorker, whose callbacks give
 * RunTransferWorker a closure over Step for a row; Step checks the file once and sends at most one
 * chunk per call. Success travels as the alreadyUploaded() error, so an error in a step's result
 * need not mean failure.
 */
#include "quorapp/upload/upload_manager.h"

#include "quorapp/cancel/transfer_worker.h"
#include "quorapp/client_backend/attachments/attachments.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/quorapperr/quorapperr.h"
#include "quorapp/quorapphttp/transport/transporter.h"
#include "quorapp/upload/upload_step.h"
#include "quorlib/chan/signal.h"
#include "quorlib/chan/task.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/quortime/duration_text.h"
#include "quorlib/util/hex.h"

namespace quor::upload {
namespace {

using client_backend::AttachmentUploadRow;

void Notice(const UploadNoticeSink& notify, int code, const Bytes& id,
            std::optional<Error> err = std::nullopt) {
  notify(UploadNotice{code, id, 0, std::move(err)});
}

// One step of `row`; its file is checked once, before the first request.
cancel::WorkerStep Step(const std::string& name, const AttachmentUploadRow& row,
                        std::optional<PreparedUpload>& prepared, std::stop_token halt,
                        client_backend::ClientBackend& backend,
                        transport::TransporterSession& session, const UploadNoticeSink& notify) {
  // `prepared` lives in the row's closure, not in this call, so the file analysis is paid for once
  // and later steps reuse its stamp.
  if (!prepared) {
    auto p = prepareAttachmentUpload(backend, row);
    if (!p) return {Delay{0}, p.error()};
    if (p->empty) {
      // Nothing to send: the download of an empty body needs no request either.
      if (auto r = client_backend::Attachments(backend).MarkAttachmentUploadComplete(row.Id); !r) {
        return {Delay{0},
                r.error().WithText(Sprintf("MarkAttachmentUploadComplete(%s) failed: %s",
                                           util::HexLower(row.Id).c_str(), r.error().c_str()))};
      }
      // Reached only after the store has recorded the completion; the result is the same value as
      // w.done.
      return {Delay{0}, alreadyUploaded()};
    }
    prepared = *p;
  }
  StepOutcome out = processAttachmentUpload(name, row, *prepared, halt, backend, session, notify);
  return {out.delay, std::move(out.err)};
}

}  // namespace

void uploadWorker(int number, std::stop_token halt, client_backend::ClientBackend& backend,
                  transport::TransporterSession& session, Clock& clock,
                  const UploadNoticeSink& notify,
                  Channel<std::shared_ptr<AttachmentUploadRow>>& rows, cancel::Canceler& canceler) {
  cancel::TransferWorker<AttachmentUploadRow> w;
  w.name = Sprintf("uploadWorker-%03d", number);
  w.halt = halt;
  w.clock = &clock;
  w.rows = &rows;
  w.canceler = &canceler;
  w.done = &alreadyUploaded();
  w.skipped_line = "info: %s: upload cancelled before it started: %s";
  w.cancelled_line = "info: %s: upload cancelled (1): %s";
  w.more_line = Sprintf("debug: %s: probably more to upload...", w.name.c_str());
  w.short_id = [](BytesView id) { return util::HexLower(id); };
  w.start_row = [&, name = w.name](const AttachmentUploadRow& row) {
    // Each row gets a fresh closure with its own empty `prepared`, so a stamp cannot pass from one
    // file to the next. The closure refers to `row`, which must outlive it.
    return [&, name, prepared = std::optional<PreparedUpload>()]() mutable {
      return Step(name, row, prepared, halt, backend, session, notify);
    };
  };
  w.on_cancel = [&](const AttachmentUploadRow& row) { Notice(notify, kUploadCancel, row.Id); };
  w.on_done = [&](const AttachmentUploadRow& row) { Notice(notify, kUploadComplete, row.Id); };
  w.on_error = [&](const AttachmentUploadRow& row, const Error& err) {
    Notice(notify, kUploadError, row.Id, err);
  };
  cancel::RunTransferWorker(w);
}

Result<std::unique_ptr<UploadManager>> StartUploadManager(
    std::stop_token halt, std::shared_ptr<client_backend::ClientBackend> backend,
    std::shared_ptr<transport::TransporterSession> session, std::shared_ptr<Clock> clock,
    UploadNoticeSink notify) {
  auto pending = client_backend::Attachments(*backend).EnumerateAttachmentUploadQueueRows();
  if (!pending) {
    return Fail(pending.error().WithText(
        Sprintf("EnumerateAttachmentUploadQueueRows failed: %s", pending.error().c_str())));
  }
  // Leaves at least one slot free after loading: 1023 pending rows give 1024, and 1024 give 1025.
  const size_t capacity =
      pending->size() < kUploadQueueCapacity ? kUploadQueueCapacity : pending->size() + 1;
  quorlog::Logf("debug: %s: channel capacity = %zu, workers = %d", "StartUploadManager", capacity,
                kUploadWorkers);
  std::unique_ptr<UploadManager> m(new UploadManager());
  m->chan_ = std::make_shared<Channel<std::shared_ptr<AttachmentUploadRow>>>(capacity);
  quorlog::Logf("debug: %s: loading %zu existing upload requests", "StartUploadManager",
                pending->size());
  // The result can be dropped: the capacity exceeds the number of rows, and no worker has the
  // channel yet.
  for (auto& row : *pending) (void)m->chan_->TrySend(row);
  m->canceler_ = cancel::NewCanceler();
  for (int i = 1; i <= kUploadWorkers; ++i) {
    // The lambda copies the shared pointers, so the backend, session, clock, channel and canceler
    // stay alive while a worker uses them. The sink is copied for each worker too.
    m->workers_.push_back(
        StartTask(Sprintf("uploadWorker-%d", i), [=, chan = m->chan_, canceler = m->canceler_] {
          uploadWorker(i, halt, *backend, *session, *clock, notify, *chan, *canceler);
        }));
  }
  return m;
}

void UploadManager::Join() {
  for (std::thread& t : workers_) {
    // The test lets the destructor run after an explicit Join without joining a thread twice.
    if (t.joinable()) t.join();
  }
}

UploadManager::~UploadManager() { Join(); }

}  // namespace quor::upload
