#pragma once

// The two requests of an attachment upload, sent outside the transporter's queues on the
// caller's thread, each with a fresh client (NewHTTPClient, default time-out), to the
// address computeAttachmentHTTPAddress builds, with the headers "Session-Token" (standard
// base64 of the token) and "Org-Identifier" (standard base64 of the organisation's hash id
// followed by its server hint).
//
// Both fail alike: "Error creating http client: %s", "Error creating the request: %s", a
// transport failure (also a request cut through `cancel`) as quorapperr::NetworkError after
// the log line "debug: <name>: network error: %s", any other failure "Error processing
// request: %s". Every reply, whatever its status, is returned; at most the first 64 KiB of
// its body are read (a read failure keeps what was read before it).

#include "quorlib/quorerr/error.h"
#include "quorlib/types/ranges.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/httputil.h"

#include <cstdint>
#include <stop_token>
#include <string>

namespace quor::quorapphttp {

// The most of a reply body the two requests read.
inline constexpr size_t kAttachmentReplyLimit = 64 * 1024;

struct AttachmentReply {
  int StatusCode = 0;
  std::string Status;  // "201 Created"
  std::string Body;
  util::HeaderMap Headers;
};

// HEAD without a body; logs "debug: quorapphttp.HeadAttachment: start HEAD: <address>".
Result<AttachmentReply> HeadAttachment(BytesView session_token, BytesView org_id,
                                       BytesView org_hint, BytesView attachment_id,
                                       std::stop_token cancel = {});

// PUT of `body` with "Content-Length" (`body_length`), "Content-Type: binary/octet-stream"
// and, when `range_given`, "Content-Range: <range.String()>"; logs "debug:
// quorapphttp.UploadAttachment: start PUT: <address>".
Result<AttachmentReply> UploadAttachment(BytesView session_token, BytesView org_id,
                                         BytesView org_hint, BytesView attachment_id,
                                         int64_t body_length, bool range_given,
                                         const types::ContentRange& range, Bytes body,
                                         std::stop_token cancel = {});

}  // namespace quor::quorapphttp
