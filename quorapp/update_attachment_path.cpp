// UpdateAttachmentPath: gives an attachment's plaintext file a new name, in a directory of
// its own below the attachment directory, while no transfer of it is pending.

#include "quorapp/app_impl.h"
#include "quorapp/attachment_dir.h"
#include "quorapp/client_backend/attachments/attachments.h"
#include "quorapp/requests.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/strconv.h"

#include <filesystem>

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
  updateAttachmentPathRequest(ReplyChan<void> reply, Bytes attachment, std::string name)
      : LocalRequestOf(std::move(reply)),
        attachmentServerHint(std::move(attachment)),
        newFilename(std::move(name)) {}
  std::string Name() const override { return "UpdateAttachmentPath"; }

  void Run(const dispatch::DispatcherInternal& internal) override {
    Reply(Update(*internal.Backend));
  }

 private:
  Result<void> Update(client_backend::ClientBackend& store) {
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
    QUOR_TRY_ASSIGN(auto row, store.FindAttachmentRowByHash(attachmentServerHint));
    QUOR_TRY_ASSIGN(const std::string dir, AttachmentDir());
    QUOR_TRY_ASSIGN(const std::string file, FileNameOf(newFilename));
    const std::filesystem::path own =
        (std::filesystem::path(dir) / util::Str64FromID(row->Id)).lexically_normal();
    const std::string target = (own / file).lexically_normal().string();
    if (target == row->Plaintext_file_path) return {};
    QUOR_TRY(MakeAttachmentDir(own.string()));
    client_backend::Attachments attachments(store);
    return attachments.UpdatePlaintextPath(*row, target);
  }

  Bytes attachmentServerHint;  // the attachment's id
  std::string newFilename;
};

}  // namespace

Result<void> quorAppImpl::UpdateAttachmentPath(const Bytes& attachment_id,
                                               const std::string& new_name) {
  return SubmitLocal<updateAttachmentPathRequest>(*this, "UpdateAttachmentPath", [&](auto reply) {
    return new updateAttachmentPathRequest(std::move(reply), attachment_id, new_name);
  });
}

}  // namespace quor::quorapp
