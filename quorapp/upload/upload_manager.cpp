#include "quorapp/upload/upload_manager.h"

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

// Works one row until it is left; false when the task is to end (halt).
bool WorkRow(const std::string& name, const AttachmentUploadRow& row, std::stop_token halt,
             client_backend::ClientBackend& backend, transport::TransporterSession& session,
             Clock& clock, const UploadNoticeSink& notify, const cancel::Event& cancelled) {
  const char* n = name.c_str();
  const std::string id = util::HexLower(row.Id);
  std::optional<PreparedUpload> prepared;
  for (;;) {
    if (cancelled.IsSet()) {
      quorlog::Logf("info: %s: upload cancelled (1): %s", n, id.c_str());
      Notice(notify, kUploadCancel, row.Id);
      return true;
    }
    StepOutcome out;
    if (!prepared) {
      // Once per row, before its first request.
      auto p = prepareAttachmentUpload(backend, row);
      if (!p) {
        out.err = p.error();
      } else if (p->empty) {
        // Nothing to send: the download of an empty body needs no request either.
        if (auto r = client_backend::Attachments(backend).MarkAttachmentUploadComplete(row.Id);
            !r) {
          out.err = r.error().WithText(Sprintf("MarkAttachmentUploadComplete(%s) failed: %s",
                                               id.c_str(), r.error().c_str()));
        } else {
          out.err = alreadyUploaded();
        }
      } else {
        prepared = *p;
      }
    }
    if (!out.err && prepared) {
      out = processAttachmentUpload(name, row, *prepared, halt, backend, session, notify);
    }
    if (!out.err) {
      if (out.delay <= Delay{0}) {
        quorlog::Logf("debug: %s: probably more to upload...", n);
        continue;
      }
      quorlog::Logf("debug: %s: retry attachment %s after %s", n, id.c_str(),
                    quortime::DurationString(out.delay).c_str());
      Timer timer = clock.After(out.delay);
      if (WaitAny({halt, timer.Token()}) == 0u) {
        quorlog::Logf("debug: %s: haltChan closed", n);
        return false;
      }
      continue;
    }
    if (*out.err == alreadyUploaded()) {
      quorlog::Logf("debug: %s: end process attachment %s", n, id.c_str());
      Notice(notify, kUploadComplete, row.Id);
      return true;
    }
    if (*out.err == quorapperr::Halting) return false;
    quorlog::Logf("error: %s: %s", n, out.err->c_str());
    Notice(notify, kUploadError, row.Id, *out.err);
    return true;
  }
}

}  // namespace

void uploadWorker(int number, std::stop_token halt, client_backend::ClientBackend& backend,
                  transport::TransporterSession& session, Clock& clock,
                  const UploadNoticeSink& notify,
                  Channel<std::shared_ptr<AttachmentUploadRow>>& rows, cancel::Canceler& canceler) {
  const std::string name = Sprintf("uploadWorker-%03d", number);
  const char* n = name.c_str();
  quorlog::Logf("debug: %s: starts", n);
  for (;;) {
    // A halt that has come wins over a row that waits.
    Received<std::shared_ptr<AttachmentUploadRow>> got;
    if (!halt.stop_requested()) got = rows.ReceiveOrWake({halt});
    if (got.woke != Woke::kValue) {
      quorlog::Logf("debug: %s: haltChan closed", n);
      break;
    }
    const AttachmentUploadRow& row = **got.value;
    auto [event, added] = canceler.AddAttachment(row.Id);
    if (added == cancel::AddResult::kAlreadyCancelled) {
      quorlog::Logf("info: %s: upload cancelled before it started: %s", n,
                    util::HexLower(row.Id).c_str());
      Notice(notify, kUploadCancel, row.Id);
      continue;
    }
    const bool go_on = WorkRow(name, row, halt, backend, session, clock, notify, event);
    canceler.ClearAttachment(row.Id);
    if (!go_on) break;
  }
  quorlog::Logf("debug: %s: ends", n);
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
  const size_t capacity =
      pending->size() < kUploadQueueCapacity ? kUploadQueueCapacity : pending->size() + 1;
  quorlog::Logf("debug: %s: channel capacity = %zu, workers = %d", "StartUploadManager", capacity,
                kUploadWorkers);
  std::unique_ptr<UploadManager> m(new UploadManager());
  m->chan_ = std::make_shared<Channel<std::shared_ptr<AttachmentUploadRow>>>(capacity);
  quorlog::Logf("debug: %s: loading %zu existing upload requests", "StartUploadManager",
                pending->size());
  for (auto& row : *pending) (void)m->chan_->TrySend(row);
  m->canceler_ = cancel::NewCanceler();
  for (int i = 1; i <= kUploadWorkers; ++i) {
    m->workers_.push_back(StartTask(
        Sprintf("uploadWorker-%d", i),
        [=, chan = m->chan_, canceler = m->canceler_] {
          uploadWorker(i, halt, *backend, *session, *clock, notify, *chan, *canceler);
        }));
  }
  return m;
}

void UploadManager::Join() {
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
}

UploadManager::~UploadManager() { Join(); }

}  // namespace quor::upload
