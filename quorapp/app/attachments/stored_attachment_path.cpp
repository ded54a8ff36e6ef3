// StoredAttachmentPath: where the plaintext of an attachment lies, as stored.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/requests.h"
#include "quorlib/util/hex.h"

namespace quor::quorapp {

namespace {

class storedAttachmentPathRequest final : public LocalRequestOf<std::string> {
 public:
  storedAttachmentPathRequest(ReplyChan<std::string> reply, Bytes attachment)
      : LocalRequestOf(std::move(reply)), attachmentHashID(std::move(attachment)) {}
  std::string Name() const override { return "StoredAttachmentPath"; }

  void Run(const dispatch::DispatcherInternal& internal) override {
    auto row = internal.Backend->FindAttachmentRowByHash(attachmentHashID);
    if (!row) {
      Reply(Fail(row.error().WithText("FindAttachmentRowByHash failed for " +
                                      util::HexLower(attachmentHashID) + ": " +
                                      row.error().Text())));
      return;
    }
    Reply((*row)->Plaintext_file_path);
  }

 private:
  Bytes attachmentHashID;
};

}  // namespace

// The organisation id is not needed: attachment ids are unique in the store.
Result<std::string> quorAppImpl::StoredAttachmentPath(const Bytes&, const Bytes& attachment_id) {
  return SubmitLocal<storedAttachmentPathRequest>(*this, "StoredAttachmentPath", [&](auto reply) {
    return new storedAttachmentPathRequest(std::move(reply), attachment_id);
  });
}

}  // namespace quor::quorapp
