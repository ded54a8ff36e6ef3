// UpdateAttachmentPath: gives an attachment's plaintext file a new name, in a directory of
// its own below the attachment directory, while no transfer of it is pending.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/attachments/attachment_dir.h"
#include "quorapp/app/requests.h"
#include "quorapp/client_backend/attachments/attachments.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/strconv.h"

#include <filesystem>
#include <functional>

namespace quor::quorapp {

namespace {

// The last element of `name`, after its last "/" or "\"; an element that would name a
// directory instead of a file, or a NUL byte anywhere, is refused.
Result<std::string> FileNameOf(const std::string& name) {
  const size_t slash = name.find_last_of("/\\");
  std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  if (file.empty() || file == "." || file == ".." || name.find('\0') != std::string::npos) {
    return Fail("UpdateAttachmentPath: invalid file name " + util::Quote(name));
  }
  return file;
}

class updateAttachmentPathRequest final : public LocalRequestOf<void> {
 public:
  updateAttachmentPathRequest(ReplyChan<void> reply, Bytes attachment, std::string name,
                              std::function<void()> move_hook)
      : LocalRequestOf(std::move(reply)),
        attachmentServerHint(std::move(attachment)),
        newFilename(std::move(name)),
        moveHook(std::move(move_hook)) {}
  std::string Name() const override { return "UpdateAttachmentPath"; }

  void Run(const dispatch::DispatcherInternal& internal) override {
    Reply(Update(*internal.Backend));
  }

 private:
  // The check for transfers, the move and the stored path run in one write of the store:
  // a transfer queued in between (a download request stores its row in a write) would
  // otherwise find the file gone.
  Result<void> Update(client_backend::ClientBackend& store) {
    quorlog::Logf("debug: UpdateAttachmentPath(%s): waiting for the store's write",
                  util::HexLower(attachmentServerHint).c_str());
    QUOR_TRY_ASSIGN(std::unique_ptr<client_backend::WriteTx> tx, store.StartWriteTransaction());
    // The reads below run inside the write.
    Result<std::string> target = Target(store);
    if (!target || target->empty()) {
      (void)tx->Close();  // nothing written
      if (!target) return Fail(target.error());
      return {};
    }
    if (moveHook) moveHook();  // tests only: no transfer found, the file not moved yet
    client_backend::Attachments attachments(store);
    return attachments.UpdatePlaintextPath(*row_, *target, std::move(tx));
  }

  // The path to move the file to, or the empty text when it is there already.
  Result<std::string> Target(client_backend::ClientBackend& store) {
    // A failing query refuses too: the file must not move under a running transfer.
    static constexpr const char* kPending = "where id = ? and completed_time = 0";
    const client_backend::ArgList args{client_backend::OwnedArg::Blob(attachmentServerHint)};
    QUOR_TRY_ASSIGN(auto uploads,
                    store.EnumerateRowsAs<client_backend::AttachmentUploadRow>(kPending, args));
    QUOR_TRY_ASSIGN(auto downloads,
                    store.EnumerateRowsAs<client_backend::AttachmentDownloadRow>(kPending, args));
    if (!uploads.empty() || !downloads.empty()) {
      return Failf("Attachment %s is still being transferred",
                   util::HexLower(attachmentServerHint).c_str());
    }
    QUOR_TRY_ASSIGN(row_, store.FindAttachmentRowByHash(attachmentServerHint));
    QUOR_TRY_ASSIGN(const std::string dir, AttachmentDir());
    QUOR_TRY_ASSIGN(const std::string file, FileNameOf(newFilename));
    const std::filesystem::path own =
        (std::filesystem::path(dir) / util::Str64FromID(row_->Id)).lexically_normal();
    const std::string target = (own / file).lexically_normal().string();
    if (target == row_->Plaintext_file_path) return std::string();
    QUOR_TRY(MakeAttachmentDir(own.string()));
    return target;
  }

  Bytes attachmentServerHint;  // the attachment's id
  std::string newFilename;
  std::function<void()> moveHook;  // set by tests (SetAttachmentMoveHookForTest)
  std::shared_ptr<client_backend::AttachmentRow> row_;  // found by Target
};

}  // namespace

Result<void> quorAppImpl::UpdateAttachmentPath(const Bytes& attachment_id,
                                               const std::string& new_name) {
  return SubmitLocal<updateAttachmentPathRequest>(*this, "UpdateAttachmentPath", [&](auto reply) {
    return new updateAttachmentPathRequest(std::move(reply), attachment_id, new_name,
                                           attachmentMoveHook_);
  });
}

}  // namespace quor::quorapp
