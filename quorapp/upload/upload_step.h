#pragma once

// One step of an attachment upload: make sure the session is open and the device
// authenticated, ask the server (HEAD) how much of the attachment body it holds, seal the
// next chunk from the plaintext file, announce it, send it (PUT) and act on the answer.
// Where to resume comes from the server every time; the step keeps no state of its own.
//
// Before the first step of a row its worker checks the plaintext file once
// (prepareAttachmentUpload): sealed again, it must still give the length and digest that
// were registered. Every chunk is then read through a checked file that must start with the
// size and modification time of that pass and close cleanly before the chunk is sent, so
// content other than what was registered never leaves: sealing changed plaintext under the
// same key and nonces would hand the server two ciphertexts of one keystream.

#include "quorapp/quorapphttp/transport/transporter.h"
#include "quorapp/upload/notices.h"
#include "quorlib/quorattach/checked_file.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/types/ranges.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/httputil.h"
#include "quorlib/util/secret.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

namespace quor::client_backend {
class ClientBackend;
struct AttachmentUploadRow;
}  // namespace quor::client_backend

namespace quor::upload {

using Delay = std::chrono::nanoseconds;

// The delay after a network failure, an "invalid session" conflict and a 503 reply without a
// usable "Retry-After".
inline constexpr std::chrono::seconds defaultRetryDelay{10};
// The delay while the session is missing or the device not authenticated.
inline constexpr std::chrono::seconds sessionRetryDelay{3};
// The longest "Retry-After" taken; longer ones count as this.
inline constexpr std::chrono::seconds maxRetryAfter{24 * 60 * 60};
// The most attachment body a chunk holds: four sealed sections.
inline constexpr int64_t kChunkSize = 524352;

// "ALREADY UPLOADED": the upload is done. Compared by identity.
const Error& alreadyUploaded();
// The kind of "attachment file changed since it was registered: %s".
const Error& FileChanged();

// What a step asks of its worker: a delay (zero for none) and an error (none: go on).
struct StepOutcome {
  Delay delay{0};
  std::optional<Error> err;
};

// The reading of a HEAD reply.
struct headResultStruct {
  Delay retryDelay{0};
  int64_t contentLength = 0;
  bool contentRangePresent = false;
  types::ContentRange range;
};

// What the worker learnt of a row before its first step.
struct PreparedUpload {
  // The recorded ciphertext length is 0: nothing is to be sent.
  bool empty = false;
  // The plaintext file as the check found it.
  quorattach::FileStamp stamp;
};

// Finds the row's attachment and, unless its ciphertext length is 0, seals its plaintext
// file once through a checked file and compares length and digest (the length alone for a
// row without digest) with the row. Errors: "FindAttachmentRowByHash(%x) failed: %s", the
// checked file's opening errors, and FileChanged() errors for a file that changed during
// the pass or seals to another body.
Result<PreparedUpload> prepareAttachmentUpload(client_backend::ClientBackend& backend,
                                               const client_backend::AttachmentUploadRow& row);

// The "Retry-After" of `headers` in whole seconds, at most maxRetryAfter; missing, not a
// number or negative: log "error: <prefix>no valid Retry-After; %s; using default: %s" and
// defaultRetryDelay.
Delay getRetryAfterDelay(const util::HeaderMap& headers, const std::string& log_prefix = {});

// The HEAD probe. `cancel` cuts the request (then Halting).
Result<headResultStruct> checkServerWithHEAD(BytesView token, BytesView org_id, BytesView org_hint,
                                             BytesView attachment_id, std::stop_token cancel = {});

// Up to kChunkSize bytes of the attachment body from `offset`, sealed from the file at
// `path` under `key` through a checked file that must start as `stamp` and close cleanly.
// Nothing left at `offset`: util::EndOfStream. Errors: the checked file's opening errors,
// FileChanged(), "Seek failed: %s", "Seek pos %v != %v", "ReadFull failed: %s".
Result<Bytes> readCipherTextChunk(const std::string& path, int64_t offset,
                                  const util::SecretBytes& key, const quorattach::FileStamp& stamp);

// One step for `row` (see the file comment). The halt signal also cuts a request in flight,
// which ends the step with Halting and no notice.
StepOutcome processAttachmentUpload(const std::string& name,
                                    const client_backend::AttachmentUploadRow& row,
                                    const PreparedUpload& prepared, std::stop_token halt,
                                    client_backend::ClientBackend& backend,
                                    transport::TransporterSession& session,
                                    const UploadNoticeSink& notify);

}  // namespace quor::upload
