#include "quorapp/download/download_manager.h"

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
  StepContext ctx = base;
  ctx.worker = Sprintf("downloadWorker-%03d", number);
  const char* w = ctx.worker.c_str();
  quorlog::Logf("debug: %s: starts", w);
  for (;;) {
    Received<std::shared_ptr<client_backend::AttachmentDownloadRow>> got =
        queue.ReceiveOrWake({ctx.halt});
    if (got.woke != Woke::kValue) {
      quorlog::Logf("debug: %s: haltChan closed", w);
      quorlog::Logf("debug: %s: ends", w);
      return;
    }
    const client_backend::AttachmentDownloadRow& row = **got.value;
    auto [event, added] = canceler.AddAttachment(row.Id);
    if (added == cancel::AddResult::kAlreadyCancelled) {
      quorlog::Logf("debug: %s: skipping cancelled download: %s", w,
                    util::HexLower(row.Id).c_str());
      ctx.notify(DownloadNotice{kNoticeDownloadCancel, row.Id, 0, std::nullopt});
      continue;
    }
    for (;;) {
      if (event.IsSet()) {
        quorlog::Logf("info: %s: download cancelled (1): %s", w, util::HexLower(row.Id).c_str());
        ctx.notify(DownloadNotice{kNoticeDownloadCancel, row.Id, 0, std::nullopt});
        break;
      }
      StepResult r = processAttachmentDownload(ctx, row);
      if (!r.err) {
        if (r.delay.count() <= 0) {
          quorlog::Log("ATTACH Still got something to download? continuing");
          continue;
        }
        quorlog::Logf("debug: %s: retry attachment %s after %s", w,
                      quorlog::ID2String(row.Id).c_str(),
                      quortime::DurationString(r.delay).c_str());
        Timer t = clock.After(r.delay);
        if (WaitAny({ctx.halt, t.Token()}) == std::optional<size_t>(0)) {
          quorlog::Logf("debug: %s: haltChan closed", w);
          quorlog::Logf("debug: %s: ends", w);
          canceler.ClearAttachment(row.Id);
          return;
        }
        continue;
      }
      if (r.err->Is(alreadyDownloaded)) {
        quorlog::Logf("debug: %s: end process attachment %s", w,
                      quorlog::ID2String(row.Id).c_str());
        ctx.notify(DownloadNotice{kNoticeDownloadComplete, row.Id, 0, std::nullopt});
        break;
      }
      if (r.err->Is(quorapperr::Halting)) {
        quorlog::Logf("debug: %s: ends", w);
        canceler.ClearAttachment(row.Id);
        return;
      }
      quorlog::Logf("error: %s: %s", w, r.err->Text().c_str());
      ctx.notify(DownloadNotice{kNoticeDownloadError, row.Id, 0, *r.err});
      break;
    }
    canceler.ClearAttachment(row.Id);
  }
}

Result<DownloadManager> StartDownloadManager(std::stop_token halt,
                                             std::shared_ptr<client_backend::ClientBackend> backend,
                                             std::shared_ptr<transport::TransporterSession> session,
                                             NoticeSink notify, std::shared_ptr<Clock> clock) {
  std::string dir = config::Get("QuorLocalAttachmentDir").value_or("");
  if (dir.empty()) return Fail("no QuorLocalAttachmentDir specified");
  // Owner-only: the directory holds decrypted attachments.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failf("unable to create %s: %s", dir.c_str(), ec.message().c_str());
  client_backend::Attachments atts(*backend);
  auto rows = atts.EnumerateAttachmentDownQueueRows();
  if (!rows) return Fail(rows.error().Wrap("EnumerateAttachmentDownloadQueueRows"));
  const size_t capacity =
      rows->size() < kDownloadQueueCapacity ? kDownloadQueueCapacity : rows->size() + 1;
  quorlog::Logf("debug: %s: channel capacity = %zu, workers = %d, attachment dir = %s",
                "StartDownloadManager", capacity, kDownloadWorkers, dir.c_str());
  DownloadManager m;
  m.chan =
      std::make_shared<Channel<std::shared_ptr<client_backend::AttachmentDownloadRow>>>(capacity);
  quorlog::Logf("debug: %s: loading %zu existing download requests", "StartDownloadManager",
                rows->size());
  for (auto& row : *rows) m.chan->TrySend(row);
  m.canceler = cancel::NewCanceler();
  m.workers = std::make_shared<DownloadWorkers>();
  StepContext ctx{"", halt, backend, session, std::move(notify)};
  for (int i = 1; i <= kDownloadWorkers; ++i) {
    m.workers->threads.push_back(StartTask(Sprintf("downloadWkr-%d", i),
                                           [i, ctx, clock, chan = m.chan, canceler = m.canceler] {
                                             downloadWorker(i, ctx, *clock, *chan, *canceler);
                                           }));
  }
  return m;
}

}  // namespace quor::download
