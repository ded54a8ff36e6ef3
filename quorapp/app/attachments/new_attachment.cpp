// NewAttachment: registers a plaintext file as an attachment. The file is encrypted once
// under a fresh key to learn the body's length, digest and MAC; the server gives the new
// id; the attachment and its pending upload are stored in one write, which is committed
// before the upload row goes to the upload workers. A file written for the registration
// (NewAttachmentBytes) is the request's to keep or remove, once it can store no more.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/attachments/attachment_dir.h"
#include "quorapp/app/local_write.h"
#include "quorapp/app/requests.h"
#include "quorapp/client_backend/attachments/attachments.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorlib/quorattach/analyse.h"
#include "quorlib/quorattach/checked_file.h"
#include "quorlib/quorattach/format.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/quortime/quortime.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"

namespace quor::quorapp {

namespace {

// A source that runs a hook once, after its first read: where a test changes the file
// while it is being analysed.
class HookedSource final : public quorattach::ReaderSeekerCloser {
 public:
  HookedSource(quorattach::ReaderSeekerCloser& inner, std::function<void()> hook)
      : inner_(inner), hook_(std::move(hook)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    Result<size_t> got = inner_.Read(buf, n);
    if (hook_) std::exchange(hook_, nullptr)();
    return got;
  }
  Result<int64_t> Seek(int64_t offset, int whence) override { return inner_.Seek(offset, whence); }
  Result<void> Close() override { return inner_.Close(); }

 private:
  quorattach::ReaderSeekerCloser& inner_;
  std::function<void()> hook_;
};

class newAttachmentRequest final : public RemoteRequestOf<Bytes> {
 public:
  newAttachmentRequest(ReplyChan<Bytes> reply, Bytes org, std::string path,
                       PendingAttachmentFile written_file, std::function<void()> read_hook,
                       quorAppImpl::AttachmentStoreHook store_hook)
      : RemoteRequestOf(std::move(reply)),
        orgHashID(std::move(org)),
        filePath(std::move(path)),
        written(std::move(written_file)),
        readHook(std::move(read_hook)),
        storeHook(std::move(store_hook)) {}
  std::string Name() const override { return "NewAttachment"; }

  // Replies `err` unchanged: the server-error step, and the answer to a request that the
  // halt leaves unrun.
  void ServerError(const dispatch::DispatcherInternal& internal, const Error& err) override {
    finish(internal, Fail(err));
  }

  bool LocalRead(const dispatch::DispatcherInternal& internal) override {
    auto org = internal.Backend->FindOrgRowByHash(orgHashID);
    if (!org) {
      Error err = org.error().WithText("Error getting org row: " + org.error().Text());
      quorlog::Logf("%s", err.c_str());
      finish(internal, Fail(err));
      return false;
    }
    orgHint = (*org)->Server_hint;
    auto file = quorattach::NewCheckedFile(filePath);
    if (!file) {
      finish(internal, Fail(file.error().Wrapf("NewCheckedFile(%s)", filePath.c_str())));
      return false;
    }
    auto analysed = analyzeAttachment(**file);
    auto closed = (*file)->Close();
    if (!analysed) {
      finish(internal, Fail(analysed.error().Wrap("command.AnalyzeAttachment()")));
      return false;
    }
    if (!closed) {
      finish(internal, Fail(closed.error().Wrap("checkedFile.Close()")));
      return false;
    }
    return true;
  }

  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    transport::HTTPTaskArgs args;
    args.API = "new-attachment";
    args.Method = "POST";
    args.OrgHashID = orgHashID;
    args.OrgServerHint = orgHint;
    // The key and the MAC stay here.
    args.ExtraHeaders["Ciphertext-Length"] = std::to_string(ciphertextLength);
    args.ExtraHeaders["Ciphertext-Digest"] = util::Str64FromID(ciphertextDigest);
    args.Backend = internal.Backend.get();
    return internal.Transporter->NewForegroundTask(args);
  }

  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    std::shared_ptr<client_backend::AttachmentUploadRow> upload;
    Result<Bytes> id = LocalWriteReply<Bytes>(reply, [&]() -> Result<Bytes> {
      Bytes body;
      if (reply.Body) {
        if (auto read = util::ReadAll(*reply.Body, body); !read) {
          return Fail(read.error().WithText("error reading response body: " + read.error().Text()));
        }
      }
      seam("reply read");
      QUOR_TRY_ASSIGN(upload, storeRows(internal, body));
      return body;
    });
    if (!id) {
      finish(internal, Fail(id.error()));
      return;
    }
    seam("committed");
    // Committed: the workers see the row they take. Waits while their queue is full; a
    // halt leaves the row pending for the next start.
    const std::string sid = quorlog::ID2String(*id);
    if (internal.UploadManagerChan->Send(upload, internal.Halt) != SendStatus::kSent) {
      finish(internal, Fail(quorapperr::Halting));
      return;
    }
    quorlog::Logf("debug: %s: %s %s successful", Name().c_str(), sid.c_str(), filePath.c_str());
    finish(internal, std::move(*id));
  }

 private:
  // Length, digest and MAC of the file's body under a fresh key.
  Result<void> analyzeAttachment(quorattach::CheckedFile& file) {
    encryptionKey = quorattach::RandomKey();
    HookedSource source(file, readHook);
    auto analysis = quorattach::Analyse(source, encryptionKey);
    if (!analysis) return Fail(analysis.error().Wrap("io.Copy"));
    ciphertextLength = analysis->CiphertextLength;
    ciphertextDigest.assign(reinterpret_cast<const char*>(analysis->CiphertextDigest.data()),
                            analysis->CiphertextDigest.size());
    ciphertextMAC = analysis->CiphertextMAC;
    return {};
  }

  // The attachment and its upload in one write, committed on every way out; the commit's
  // failure is the result.
  Result<std::shared_ptr<client_backend::AttachmentUploadRow>> storeRows(
      const dispatch::DispatcherInternal& internal, const Bytes& id) {
    const std::string sid = quorlog::ID2String(id);
    quorlog::Logf("debug: %s: attachmentPubID=%s; file='%s'", Name().c_str(), sid.c_str(),
                  filePath.c_str());
    QUOR_TRY_ASSIGN(auto tx, internal.Backend->StartWriteTransaction());
    client_backend::Attachments attachments(*internal.Backend);
    const auto now = static_cast<uint64_t>(quortime::CurrentMillisecondsSinceUnix());
    auto stored = attachments.StoreAttachment(*tx, id, now, filePath, ciphertextLength,
                                              ciphertextDigest, ciphertextMAC,
                                              encryptionKey.view());
    if (!stored) {
      quorlog::Logf("debug: %s: tx.StoreAttachment(%s) failed: %s", Name().c_str(), sid.c_str(),
                    stored.error().c_str());
      (void)tx->Close();
      return Fail(stored.error().Wrapf("tx.StoreAttachment(%s)", sid.c_str()));
    }
    auto upload = attachments.StoreAttachmentUpload(*tx, id, orgHashID, now);
    if (!upload) {
      (void)tx->Close();
      return Fail(upload.error().Wrapf("tx.StoreAttachmentUpload(%s)", sid.c_str()));
    }
    seam("rows stored");
    QUOR_TRY(tx->Close());
    return *upload;
  }

  // The one reply. The request stores nothing after it, so the written file's fate is
  // known: kept with the committed rows, else kept only when a row names it (the
  // attachment row stays when the upload row's store fails).
  void finish(const dispatch::DispatcherInternal& internal, Result<Bytes> result) {
    if (result) {
      written.Keep();
    } else {
      written.Settle(*internal.Backend);
    }
    Reply(std::move(result));
  }

  void seam(std::string_view name) {
    if (storeHook) storeHook(name);
  }

  Bytes orgHashID, orgHint;
  std::string filePath;
  PendingAttachmentFile written;  // the file of NewAttachmentBytes, else none
  util::SecretBytes encryptionKey;
  int64_t ciphertextLength = 0;
  Bytes ciphertextDigest, ciphertextMAC;
  std::function<void()> readHook;
  quorAppImpl::AttachmentStoreHook storeHook;
};

}  // namespace

Result<std::string> quorAppImpl::NewAttachment(const Bytes& org_id, const std::string& path) {
  return registerAttachment(org_id, path, PendingAttachmentFile());
}

Result<std::string> quorAppImpl::registerAttachment(const Bytes& org_id, const std::string& path,
                                                    PendingAttachmentFile written) {
  // Without a dispatcher no request is made, and `written` removes the file.
  auto id = SubmitRemote<newAttachmentRequest>(*this, "NewAttachment", [&](auto reply) {
    return new newAttachmentRequest(std::move(reply), org_id, path, std::move(written),
                                    attachmentReadHook_, attachmentStoreHook_);
  });
  if (!id) return Fail(id.error());
  return util::Str64FromID(*id);
}

}  // namespace quor::quorapp
