/*
 * Declares one argument record per attachment method, along with the row type of the
 * pending-transfer list. Each record pairs plain members with a static Fields() table, from which
 * DecodeRecord fills them, and a Run that does the work. Run reads the members, so decoding has to
 * succeed first. A new method needs a record here, its Run, and an entry in AddAttachmentMethods.
 */
#pragma once

// The attachment methods: new attachments from a file or inline bytes, downloads and
// their cancelling, the list of pending transfers, the stored file's path.

#include "quorappglue/glue/method_table.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quor::glue {

// One entry of the pending-transfer list: the attachment id (URL-safe base64), whether it
// is a download (else an upload), whether it has started.
struct PendingAttachmentTransfer {
  // Made from the transfer's GetHash() with strFromId64.
  std::string attachmentId;
  bool download = false;
  bool started = false;

  // Uses ordered_json, which keeps the keys in the order they are written.
  nlohmann::ordered_json ToJSON() const;
};

// "NewAttachment"
struct NewAttachmentArgs {
  // The decoder skips an absent or null member, so this initial value is what the field then
  // holds. The strings need none, as they start empty.
  int64_t SessionID = 0;
  std::string OrgID;
  std::string FilePath;

  // A member missing from this table is never filled, and the quoted names are the JSON keys. The
  // entries can share one std::array because FieldDesc depends on the record type only, not on the
  // field's type.
  static auto Fields() {
    using S = NewAttachmentArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::FilePath>("FilePath")};
  }
  // Answers with the new attachment's id as a JSON string.
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "NewAttachmentBytes"
struct NewAttachmentBytesArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  // Base64 text, not raw bytes. Inside this struct the member hides the type of the same name,
  // which is why Run writes quor::Bytes for the decoded content.
  std::string Bytes;

  static auto Fields() {
    using S = NewAttachmentBytesArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::Bytes>("Bytes")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "StartAttachmentDownload"
struct StartAttachmentDownloadArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  // Run makes no check of its own for an empty id here, unlike the two cancel methods.
  std::string AttachmentID;
  std::string ChannelID;
  std::string MessageID;

  static auto Fields() {
    using S = StartAttachmentDownloadArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::AttachmentID>("AttachmentID"),
                      Field<&S::ChannelID>("ChannelID"),
                      Field<&S::MessageID>("MessageID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "CancelAttachmentDownload"
struct CancelAttachmentDownloadArgs {
  int64_t SessionID = 0;
  // Must not be empty: Run fails with "Invalid (empty) attachment ID" before it reaches the app.
  std::string AttachmentID;

  static auto Fields() {
    using S = CancelAttachmentDownloadArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::AttachmentID>("AttachmentID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "CancelAttachmentUpload"
struct CancelAttachmentUploadArgs {
  int64_t SessionID = 0;
  // Under the same rule as in CancelAttachmentDownloadArgs; the two records differ only in the app
  // call they lead to.
  std::string AttachmentID;

  static auto Fields() {
    using S = CancelAttachmentUploadArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::AttachmentID>("AttachmentID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "EnumeratePendingAttachmentTransfers"
struct EnumeratePendingAttachmentTransfersArgs {
  int64_t SessionID = 0;

  // A table with a single entry still has to be an array, since DecodeFieldsOf loops over it.
  static auto Fields() {
    using S = EnumeratePendingAttachmentTransfersArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "StoredAttachmentPath"
struct StoredAttachmentPathArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string AttachmentID;

  static auto Fields() {
    using S = StoredAttachmentPathArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::AttachmentID>("AttachmentID")};
  }
  // Answers with the path as a JSON string.
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "UpdateAttachmentPath"
struct UpdateAttachmentPathArgs {
  int64_t SessionID = 0;
  std::string AttachmentID;
  // Handed to the app as received; Run neither checks nor changes it.
  std::string NewPath;

  static auto Fields() {
    using S = UpdateAttachmentPathArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::AttachmentID>("AttachmentID"),
                      Field<&S::NewPath>("NewPath")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "VerifyAttachmentDownload"
struct VerifyAttachmentDownloadArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string AttachmentID;

  static auto Fields() {
    using S = VerifyAttachmentDownloadArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::AttachmentID>("AttachmentID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// Adds this file's methods to the table.
void AddAttachmentMethods(MethodTable& table);

}  // namespace quor::glue
