/*
 * Turns each transfer call into a request that runs on the local request pool, and blocks the
 * caller until the answer arrives. A call makes a sender and receiver pair, moves the sender into
 * the request and leaves the receiver to AwaitReply. Run then works through the Backend: a start
 * stores a row and passes it to DownloadManagerChan, a cancel tells the matching canceler and
 * deletes the row, and a listing reads both kinds of row. Each path through Run sends one reply as
 * its last step.
 */
#include "quorapp/app/attachments/transfer_ops.h"

#include "quorapp/client_backend/attachments/attachments.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/dispatch/dispatcher_internal.h"
#include "quorapp/dispatch/requests.h"
#include "quorapp/quorapperr/quorapperr.h"
#include "quorlib/chan/reply.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/quortime/quortime.h"
#include "quorlib/util/hex.h"

namespace quor::download {

const Error DownloadFileAlreadyExists = Error::New("DownloadFileAlreadyExists");

namespace {

using client_backend::PendingAttachment;
using PendingList = std::vector<std::shared_ptr<PendingAttachment>>;

// Waits for the one reply of a request put on the pool.
template <class T>
T AwaitReply(dispatch::LocalRequestPool& pool, std::unique_ptr<dispatch::LocalRequest> req,
             ReplyReceiver<T>& receiver) {
  pool.Put(std::move(req));
  ReplyWait<T> got = receiver.Wait();
  // A wait that ends without a reply is reported as Halting, and the value is read only after this
  // check. The request may still be in the pool or running then, so Halting does not prove that
  // nothing was stored or deleted.
  if (got.status != ReplyStatus::kReplied) return Fail(quorapperr::Halting);
  return std::move(*got.value);
}

// Replies only after the hand-over, so the caller also waits while the workers' queue is full.
class DownloadAttachmentRequest final : public dispatch::LocalRequest {
 public:
  DownloadAttachmentRequest(BytesView id, BytesView org, BytesView channel, BytesView message,
                            ReplySender<Result<void>> reply)
      : id_(id), org_(org), channel_(channel), message_(message), reply_(std::move(reply)) {}
  std::string Name() const override { return "DownloadAttachment"; }
  void Refuse(const Error& err) override { reply_.Send(Fail(err)); }
  void Run(const dispatch::DispatcherInternal& in) override {
    const std::string sid = quorlog::ID2String(id_);
    quorlog::Logf("debug: %s: %s: Start", "DownloadAttachment", sid.c_str());
    auto tx = in.Backend->StartWriteTransaction();
    if (!tx) {
      reply_.Send(Fail(tx.error().Wrap("StartWriteTransaction")));
      return;
    }
    client_backend::Attachments atts(*in.Backend);
    auto stored = atts.StoreAttachmentDownload(
        **tx, id_, org_, channel_, message_,
        static_cast<uint64_t>(quortime::CurrentMillisecondsSinceUnix()));
    // The transaction is closed before either reply, and the result of that close is dropped
    // because the store's error is the one to report.
    if (!stored) {
      (void)(*tx)->Close();
      // A store that affects no row means the id already has one. That case gets its own error,
      // unwrapped, so a caller can tell a repeated request from a failed store.
      if (stored.error().Is(quorapperr::NoRowsAffected)) {
        quorlog::Logf("debug: %s: %s: duplicate request", "DownloadAttachment", sid.c_str());
        reply_.Send(Fail(quorapperr::DuplicateDownloadRequest));
      } else {
        reply_.Send(Fail(stored.error().Wrap("StoreAttachmentDownload")));
      }
      return;
    }
    // Committed before the hand-over: a worker must see the row it takes, and a failed
    // commit queues nothing.
    if (Result<void> closed = (*tx)->Close(); !closed) {
      reply_.Send(Fail(closed.error()));
      return;
    }
    // Completed here means that the row is committed; the body has not been fetched yet.
    quorlog::Logf("debug: %s: %s: completed", "DownloadAttachment", sid.c_str());
    // Waits while the workers' queue is full; a halt leaves the row pending for the next start.
    in.DownloadManagerChan->Send(*stored, in.Halt);
    reply_.Send(Ok());
  }

 private:
  // Owned copies of the caller's views: after a halt the caller may return, and its buffers may
  // go, while this request still exists.
  Bytes id_, org_, channel_, message_;
  ReplySender<Result<void>> reply_;
};

// Serves both directions: download_ picks the name, the canceler and the delete, which must all
// agree.
class CancelRequest final : public dispatch::LocalRequest {
 public:
  CancelRequest(BytesView id, bool download, ReplySender<Result<void>> reply)
      : id_(id), download_(download), reply_(std::move(reply)) {}
  std::string Name() const override {
    return download_ ? "CancelAttachmentDownload" : "CancelAttachmentUpload";
  }
  void Refuse(const Error& err) override { reply_.Send(Fail(err)); }
  void Run(const dispatch::DispatcherInternal& in) override {
    client_backend::Attachments atts(*in.Backend);
    Result<void> deleted;
    // The cancel is registered before the row goes, so that a worker taking the row between
    // the two still sees it.
    if (download_) {
      quorlog::Logf("debug: %s: %s", "CancelAttachmentDownload", util::HexLower(id_).c_str());
      in.DownloadCanceler->Cancel(id_);
      deleted = atts.DeleteAttachmentDownload(id_);
    } else {
      in.UploadCanceler->Cancel(id_);
      deleted = atts.DeleteAttachmentUpload(id_);
    }
    // A missing row counts as success, so cancelling the same id twice gives Ok both times. With
    // another delete error the caller gets that error, though the cancel has already been
    // registered.
    if (!deleted && !deleted.error().Is(quorapperr::NoRowsAffected)) {
      reply_.Send(Fail(deleted.error()));
      return;
    }
    reply_.Send(Ok());
  }

 private:
  Bytes id_;
  bool download_;
  ReplySender<Result<void>> reply_;
};

class EnumerateTransfersRequest final : public dispatch::LocalRequest {
 public:
  explicit EnumerateTransfersRequest(ReplySender<Result<PendingList>> reply)
      : reply_(std::move(reply)) {}
  std::string Name() const override { return "EnumeratePendingTransfers"; }
  void Refuse(const Error& err) override { reply_.Send(Fail(err)); }
  void Run(const dispatch::DispatcherInternal& in) override {
    // A null and a zero completed_time both count as pending, so a row written either way is
    // listed.
    static constexpr const char* kPending =
        "where completed_time is null or completed_time=0 order by start_time asc";
    PendingList out;
    auto ups = in.Backend->EnumerateRowsAs<client_backend::AttachmentUploadRow>(kPending, {});
    if (!ups) {
      reply_.Send(Fail(ups.error().Wrap("EnumeratePendingTransfers")));
      return;
    }
    // If either read fails the whole request fails; a partial list is never returned.
    auto downs = in.Backend->EnumerateRowsAs<client_backend::AttachmentDownloadRow>(kPending, {});
    if (!downs) {
      reply_.Send(Fail(downs.error().Wrap("EnumeratePendingTransfers")));
      return;
    }
    // The two lists are joined, not merged by time: uploads started at 5 and 9 and a download
    // started at 3 come out as 5, 9, 3.
    for (auto& r : *ups) out.push_back(r);
    for (auto& r : *downs) out.push_back(r);
    reply_.Send(std::move(out));
  }

 private:
  ReplySender<Result<PendingList>> reply_;
};

Result<void> Cancel(dispatch::LocalRequestPool& pool, BytesView id, bool download) {
  auto [sender, receiver] = MakeReply<Result<void>>();
  return AwaitReply(pool, std::make_unique<CancelRequest>(id, download, std::move(sender)),
                    receiver);
}

}  // namespace

Result<void> StartAttachmentDownload(client_backend::ClientBackend& backend,
                                     dispatch::LocalRequestPool& pool, BytesView id, BytesView org,
                                     BytesView channel, BytesView message) {
  auto row = backend.FindAttachmentRowByHash(id);
  if (!row) return Fail(row.error().Wrap("FindAttachmentRowByHash"));
  // This check runs before the request is queued, so two calls at once can both pass it; the
  // second is then stopped by the duplicate row in Run. The error goes back unwrapped because
  // callers compare it by identity.
  if (!(*row)->Plaintext_file_path.empty()) return Fail(DownloadFileAlreadyExists);
  quorlog::Logf("debug: StartAttachmentDownload: %s", quorlog::ID2String(id).c_str());
  auto [sender, receiver] = MakeReply<Result<void>>();
  return AwaitReply(
      pool,
      std::make_unique<DownloadAttachmentRequest>(id, org, channel, message, std::move(sender)),
      receiver);
}

Result<void> CancelAttachmentDownload(dispatch::LocalRequestPool& pool, BytesView id) {
  return Cancel(pool, id, true);
}

Result<void> CancelAttachmentUpload(dispatch::LocalRequestPool& pool, BytesView id) {
  return Cancel(pool, id, false);
}

Result<PendingList> EnumeratePendingAttachmentTransfers(dispatch::LocalRequestPool& pool) {
  auto [sender, receiver] = MakeReply<Result<PendingList>>();
  return AwaitReply(pool, std::make_unique<EnumerateTransfersRequest>(std::move(sender)), receiver);
}

}  // namespace quor::download
