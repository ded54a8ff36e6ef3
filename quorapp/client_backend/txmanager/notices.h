#pragma once

// The notices of an account's notification queue besides row batches: general notices
// with a numeric code, the attachment transfer notices, the directory bind request, and
// error values of the background work. They are alternatives of Notification
// (notify_info.h); the RPC front turns each into a record for the front end.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quor::client_backend {

// The code of a notice. Attachment codes (7 to 14, 18, 19) and general codes never overlap.
using NotifyEventCode = uint16_t;

// General notice codes.
inline constexpr NotifyEventCode kNotifierStart = 1;          // "notifier start"
inline constexpr NotifyEventCode kNotifierStop = 4;           // "notifier stop"
inline constexpr NotifyEventCode kSyncStale = 5;              // "Last sync <time>"
inline constexpr NotifyEventCode kSyncUpdated = 6;            // "Last sync <now>"
inline constexpr NotifyEventCode kLDAPedChanged = 16;         // "true" or "false"
inline constexpr NotifyEventCode kAccountUnlocked = 17;       // empty
inline constexpr NotifyEventCode kOrgPreferencesStored = 20;  // empty
inline constexpr NotifyEventCode kAccountPreferencesStored = 21;      // empty
inline constexpr NotifyEventCode kIntegrationProfilesStored = 22;     // empty
inline constexpr NotifyEventCode kServerDay = 23;             // the day number in decimal
inline constexpr NotifyEventCode kUpdateDownloadStarted = 24;  // the update's version
inline constexpr NotifyEventCode kUpdateDownloadFailed = 25;   // the error text
inline constexpr NotifyEventCode kUpdateReady = 27;            // the update's version

// Attachment notice codes.
inline constexpr NotifyEventCode kUploadStart = 7;
inline constexpr NotifyEventCode kUploadError = 8;
inline constexpr NotifyEventCode kUploadProgress = 9;
inline constexpr NotifyEventCode kUploadComplete = 10;
inline constexpr NotifyEventCode kDownloadStart = 11;
inline constexpr NotifyEventCode kDownloadError = 12;
inline constexpr NotifyEventCode kDownloadProgress = 13;
inline constexpr NotifyEventCode kDownloadComplete = 14;
inline constexpr NotifyEventCode kUploadCancel = 18;
inline constexpr NotifyEventCode kDownloadCancel = 19;

// A general notice.
struct NotifyEvent {
  NotifyEventCode EventCode = 0;
  std::string Text;
};

// Attachment notices: the NotifyEvent with its code set (Text empty) and the attachment id;
// the kind is told by the record type. Make them with the Make* functions below so that the
// code always matches the type.
struct UploadStartNotifyEvent {
  NotifyEvent Event;
  Bytes AttachmentPubID;
};
struct UploadErrorNotifyEvent {
  NotifyEvent Event;
  Bytes AttachmentPubID;
  Error Err;
};
struct UploadProgressNotifyEvent {
  NotifyEvent Event;
  Bytes AttachmentPubID;
  int Progress = 0;  // percent
};
struct UploadCompleteNotifyEvent {
  NotifyEvent Event;
  Bytes AttachmentPubID;
};
struct UploadCancelNotifyEvent {
  NotifyEvent Event;
  Bytes AttachmentPubID;
};
struct DownloadStartNotifyEvent {
  NotifyEvent Event;
  Bytes AttachmentPubID;
};
struct DownloadErrorNotifyEvent {
  NotifyEvent Event;
  Bytes AttachmentPubID;
  Error Err;
};
struct DownloadProgressNotifyEvent {
  NotifyEvent Event;
  Bytes AttachmentPubID;
  int Progress = 0;  // percent
};
struct DownloadCompleteNotifyEvent {
  NotifyEvent Event;
  Bytes AttachmentPubID;
};
struct DownloadCancelNotifyEvent {
  NotifyEvent Event;
  Bytes AttachmentPubID;
};

inline UploadStartNotifyEvent MakeUploadStart(Bytes id) {
  return {{kUploadStart, {}}, std::move(id)};
}
inline UploadErrorNotifyEvent MakeUploadError(Bytes id, Error err) {
  return {{kUploadError, {}}, std::move(id), std::move(err)};
}
inline UploadProgressNotifyEvent MakeUploadProgress(Bytes id, int progress) {
  return {{kUploadProgress, {}}, std::move(id), progress};
}
inline UploadCompleteNotifyEvent MakeUploadComplete(Bytes id) {
  return {{kUploadComplete, {}}, std::move(id)};
}
inline UploadCancelNotifyEvent MakeUploadCancel(Bytes id) {
  return {{kUploadCancel, {}}, std::move(id)};
}
inline DownloadStartNotifyEvent MakeDownloadStart(Bytes id) {
  return {{kDownloadStart, {}}, std::move(id)};
}
inline DownloadErrorNotifyEvent MakeDownloadError(Bytes id, Error err) {
  return {{kDownloadError, {}}, std::move(id), std::move(err)};
}
inline DownloadProgressNotifyEvent MakeDownloadProgress(Bytes id, int progress) {
  return {{kDownloadProgress, {}}, std::move(id), progress};
}
inline DownloadCompleteNotifyEvent MakeDownloadComplete(Bytes id) {
  return {{kDownloadComplete, {}}, std::move(id)};
}
inline DownloadCancelNotifyEvent MakeDownloadCancel(Bytes id) {
  return {{kDownloadCancel, {}}, std::move(id)};
}

// A request to the front end to bind to the directory with these credentials (secure
// exchange). The secrets are shared, immutable and wiped when the last copy goes; they are
// never logged.
struct LDAPBindRequestEvent {
  std::string Username;
  std::shared_ptr<const util::SecretBytes> Password;
  std::string SecureExchangeToken;
  // Standard base64 text of the level-2 secret, or empty.
  std::shared_ptr<const util::SecretBytes> Level2Secret;
};

// An error of the background work (a failed long poll): the front end's wait call returns
// it once.
struct NotifyError {
  Error Err;
};

}  // namespace quor::client_backend
