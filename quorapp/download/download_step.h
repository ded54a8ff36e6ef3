#pragma once

// One step of an attachment download and everything below it: the ranged GET, the handlers
// of its statuses, and the store of received sections into the decrypted copy.
//
// The decrypted copy on disk is the only progress state: every step starts again from its
// size, rounded down to a whole section, so that an interrupted download goes on from the
// last whole section written. A download ends as complete only when the file holds exactly
// the attachment's plaintext and, when the row records one, the body re-sealed from it has
// the recorded SHA-256.

#include "quorapp/client_backend/rows/attachment_rows.h"
#include "quorapp/types/http_response.h"
#include "quorlib/hasher/hmac.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace quor::client_backend {
class ClientBackend;
}  // namespace quor::client_backend
namespace quor::transport {
class TransporterSession;
}  // namespace quor::transport

namespace quor::download {

// Ciphertext bytes asked for per GET: four whole sealed sections.
inline constexpr int64_t kDownloadChunkSize = 524352;
// The delay after a network error, an unreadable reply, 204/503 without a usable
// Retry-After, 409 "invalid session", and a reply that added no whole section.
inline constexpr std::chrono::seconds kDefaultRetryDelay{60};
// The delay when no session is open or the device did not authenticate.
inline constexpr std::chrono::seconds kSessionRetryDelay{60};
// The longest Retry-After honoured.
inline constexpr std::chrono::seconds kMaxRetryDelay{24 * 3600};

// "ALREADY DOWNLOADED": the download is done. Compared by identity.
extern const Error alreadyDownloaded;
// "Download IO Error": reading the reply body failed. Compared by identity.
extern const Error downloadIOError;

// Notice codes of a download.
inline constexpr uint16_t kNoticeDownloadStart = 11;
inline constexpr uint16_t kNoticeDownloadError = 12;
inline constexpr uint16_t kNoticeDownloadProgress = 13;
inline constexpr uint16_t kNoticeDownloadComplete = 14;
inline constexpr uint16_t kNoticeDownloadCancel = 19;

// One notice of a download: its code, the attachment id, the percentage (13 only) and the
// error (12 only).
struct DownloadNotice {
  uint16_t code = 0;
  Bytes attachment_id;
  int progress = 0;
  std::optional<Error> err;
};
// Where notices go (the account's notification queue); may block.
using NoticeSink = std::function<void(DownloadNotice)>;

// The SHA-256 of the sealed sections stored in order from offset 0 during one worker's run
// of a row: when it covers the whole body, the completion check compares it with the
// recorded digest instead of sealing the file again. One worker uses it.
struct ReceivedDigest {
  hasher::Sha256Stream sha;
  int64_t next = 0;     // the body offset up to which `sha` has been fed
  bool broken = false;  // a section arrived out of order: the file is sealed again
};

// What a step runs with.
struct StepContext {
  std::string worker;  // "downloadWorker-001", first word of every log line
  std::stop_token halt;
  std::shared_ptr<client_backend::ClientBackend> backend;
  std::shared_ptr<transport::TransporterSession> session;
  NoticeSink notify;
  // The row's digest of received sections; null: the completion check seals the file again.
  std::shared_ptr<ReceivedDigest> received;
};

// The outcome of a step: no delay and no error (go on at once), a positive delay (ask again
// after it), or an error (alreadyDownloaded: done; Halting: the account stops; any other:
// failed).
struct StepResult {
  std::chrono::milliseconds delay{0};
  std::optional<Error> err;
};

// One chunk of the download of `row`.
StepResult processAttachmentDownload(const StepContext& ctx,
                                     const client_backend::AttachmentDownloadRow& row);

// Refuses an attachment row received from a peer that no download can serve: a key other
// than 32 bytes, a negative length, or a length 1 to 16 bytes past a whole number of sealed
// sections (a last section without plaintext). "invalid attachment row %x: %s".
Result<void> CheckAttachmentRow(const client_backend::AttachmentRow& row);

// The ranged GET of ciphertext bytes [first, last] of an attachment. Never follows a
// redirect; `halt` cancels it in flight (Halting). A transport failure is NetworkError.
// The reply body holds at most `max_body` bytes (a longer one is a NetworkError).
Result<apptypes::HTTPResponse> DownloadAttachment(
    std::stop_token halt, const util::SecretBytes& token, BytesView attachment_id, BytesView org,
    BytesView org_hint, BytesView channel, BytesView channel_hint, BytesView message,
    BytesView message_hint, int64_t first, int64_t last, size_t max_body);

// Decrypts the whole sealed sections of `body` (ciphertext offset `c0` on; the reply stops
// at `ce`, exclusive) into the decrypted copy of `row` at plaintext offset `pt`, one
// section held at a time. Nothing past `ce` is read; a short tail that is not the
// attachment's last section is dropped. Returns the number of ciphertext bytes stored;
// downloadIOError when reading the body failed (sections before it stay).
// Sections stored are fed to `received` when given.
Result<int64_t> storeAttachmentBody(const client_backend::AttachmentRow& row, util::Reader& body,
                                    int64_t pt, int64_t c0, int64_t ce,
                                    ReceivedDigest* received = nullptr);

// A new empty decrypted copy in QuorLocalAttachmentDir (made 0700 when missing): its path.
Result<std::string> generatePlaintextFilePath();

// Opens `path` read-write: created exclusively with 0600, else the existing file untruncated.
// The descriptor, owned by the caller.
Result<int> OpenOutputFile(const std::string& path);

}  // namespace quor::download
