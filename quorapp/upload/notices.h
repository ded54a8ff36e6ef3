#pragma once

// The notices of the upload workers, as they leave the upload manager: one value per
// notice, handed to the sink the account gives the manager, which puts it on the account's
// notification queue (not through the sequencer). The sink may block (a full queue holds
// the worker at its next notice).

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace quor::upload {

// The notice codes of uploads.
inline constexpr int kUploadStart = 7;      // UploadStartNotifyEvent
inline constexpr int kUploadError = 8;      // UploadErrorNotifyEvent, with Err
inline constexpr int kUploadProgress = 9;   // UploadProgressNotifyEvent, with Progress
inline constexpr int kUploadComplete = 10;  // UploadCompleteNotifyEvent
inline constexpr int kUploadCancel = 18;    // UploadCancelNotifyEvent

struct UploadNotice {
  int EventCode = 0;
  Bytes AttachmentPubID;
  int Progress = 0;          // percent; kUploadProgress only
  std::optional<Error> Err;  // kUploadError only
};

// Where the notices go; called on the worker's task.
using UploadNoticeSink = std::function<void(UploadNotice)>;

}  // namespace quor::upload
