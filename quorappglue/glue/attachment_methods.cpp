/*
 * Carries out the attachment calls on the app object that App(ctx) gives. A typical Run turns the
 * text ids of its record into bytes, makes one app call, and answers with that call's value as
 * JSON or with StateChanged() when there is no value to give. Attachment ids go through
 * idFromStr64, the other ids through idFromStr, and the two must not be mixed up.
 * AddAttachmentMethods ties each record type to its method name.
 */
#include "quorappglue/glue/attachment_methods.h"

#include "quorappglue/glue/session_registry.h"

#include <nlohmann/json.hpp>

namespace quor::glue {
namespace {

// Used by the two cancel methods. An absent or null member decodes to empty text, so this check
// also catches an id that was not sent.
Result<Bytes> nonEmptyAttachmentID(const std::string& text) {
  if (text.empty()) return Fail("Invalid (empty) attachment ID");
  return idFromStr64(text);
}

}  // namespace

nlohmann::ordered_json PendingAttachmentTransfer::ToJSON() const {
  return {{"attachmentId", attachmentId}, {"download", download}, {"started", started}};
}

Result<nlohmann::json> NewAttachmentArgs::Run(CallContext& ctx) {
  QUOR_TRY_ASSIGN(std::string id, App(ctx).NewAttachment(idFromStr(OrgID), FilePath));
  return id;
}

Result<nlohmann::json> NewAttachmentBytesArgs::Run(CallContext& ctx) {
  // Decoded before the app is called, so text that is not valid base64 creates no attachment.
  QUOR_TRY_ASSIGN(quor::Bytes content, util::FromBase64Std(Bytes));
  QUOR_TRY_ASSIGN(std::string id, App(ctx).NewAttachmentBytes(idFromStr(OrgID), content));
  return id;
}

Result<nlohmann::json> StartAttachmentDownloadArgs::Run(CallContext& ctx) {
  // The attachment id goes first here, whereas StoredAttachmentPath takes the organisation id
  // first.
  QUOR_TRY(App(ctx).StartAttachmentDownload(idFromStr64(AttachmentID), idFromStr(OrgID),
                                            idFromStr(ChannelID), idFromStr(MessageID)));
  return StateChanged();
}

Result<nlohmann::json> CancelAttachmentDownloadArgs::Run(CallContext& ctx) {
  QUOR_TRY_ASSIGN(Bytes id, nonEmptyAttachmentID(AttachmentID));
  QUOR_TRY(App(ctx).CancelAttachmentDownload(id));
  return StateChanged();
}

Result<nlohmann::json> CancelAttachmentUploadArgs::Run(CallContext& ctx) {
  QUOR_TRY_ASSIGN(Bytes id, nonEmptyAttachmentID(AttachmentID));
  QUOR_TRY(App(ctx).CancelAttachmentUpload(id));
  return StateChanged();
}

Result<nlohmann::json> EnumeratePendingAttachmentTransfersArgs::Run(CallContext& ctx) {
  QUOR_TRY_ASSIGN(quorapp::RowList<client_backend::PendingAttachment> pending,
                  App(ctx).EnumeratePendingAttachmentTransfers());
  // A default-constructed json is null; array() makes an empty list come out as [].
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : pending) {
    // Null rows are left out, so the answer can be shorter than `pending`.
    if (p == nullptr) continue;
    PendingAttachmentTransfer entry{strFromId64(p->GetHash()), p->IsDownload(), p->IsStarted()};
    // Conversion to plain json sorts the keys; these three are already in byte order, so their
    // order stays the same.
    out.push_back(nlohmann::json(entry.ToJSON()));
  }
  return out;
}

Result<nlohmann::json> StoredAttachmentPathArgs::Run(CallContext& ctx) {
  QUOR_TRY_ASSIGN(std::string path,
                  App(ctx).StoredAttachmentPath(idFromStr(OrgID), idFromStr64(AttachmentID)));
  return path;
}

Result<nlohmann::json> UpdateAttachmentPathArgs::Run(CallContext& ctx) {
  QUOR_TRY(App(ctx).UpdateAttachmentPath(idFromStr64(AttachmentID), NewPath));
  return StateChanged();
}

Result<nlohmann::json> VerifyAttachmentDownloadArgs::Run(CallContext&) { return StateChanged(); }

void AddAttachmentMethods(MethodTable& table) {
  table.Add<NewAttachmentArgs>("NewAttachment");
  table.Add<NewAttachmentBytesArgs>("NewAttachmentBytes");
  table.Add<StartAttachmentDownloadArgs>("StartAttachmentDownload");
  table.Add<CancelAttachmentDownloadArgs>("CancelAttachmentDownload");
  table.Add<CancelAttachmentUploadArgs>("CancelAttachmentUpload");
  table.Add<EnumeratePendingAttachmentTransfersArgs>("EnumeratePendingAttachmentTransfers");
  table.Add<StoredAttachmentPathArgs>("StoredAttachmentPath");
  table.Add<UpdateAttachmentPathArgs>("UpdateAttachmentPath");
  table.Add<VerifyAttachmentDownloadArgs>("VerifyAttachmentDownload");
}

}  // namespace quor::glue
