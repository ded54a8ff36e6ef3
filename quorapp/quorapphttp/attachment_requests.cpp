/*
 * Sends HEAD and PUT requests for attachment bodies and returns the server's answer as a plain
 * AttachmentReply. HeadAttachment and UploadAttachment only choose the verb, body and extra
 * headers; Send does the shared work of address, client, headers, exchange and reading the reply.
 * A reply with any HTTP status counts as success here, so callers must check StatusCode
 * themselves.
 */
#include "quorapp/quorapphttp/attachment_requests.h"

#include "quorapp/quorapperr/quorapperr.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/client.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"

#include <memory>

namespace quor::quorapphttp {
namespace {

// A reader that owns the bytes it gives.
class OwnedBytesReader final : public util::Reader {
 public:
  explicit OwnedBytesReader(Bytes data) : data_(std::move(data)), reader_(data_) {}
  Result<size_t> Read(char* buf, size_t n) override { return reader_.Read(buf, n); }

 private:
  // Must stay declared before reader_: members are initialised in declaration order, and reader_
  // is constructed from data_.
  const Bytes data_;
  util::BytesReader reader_;
};

// Fails only when the client or request cannot be made or the exchange fails. A null body means
// that the request carries none, as for HEAD.
Result<AttachmentReply> Send(const char* name, const char* verb, BytesView session_token,
                             BytesView org_id, BytesView org_hint, BytesView attachment_id,
                             std::unique_ptr<util::Reader> body,
                             const std::vector<std::pair<std::string, std::string>>& more,
                             std::stop_token cancel) {
  const std::string address = computeAttachmentHTTPAddress(org_hint, attachment_id);
  quorlog::Logf("debug: %s: start %s: %s", name, verb, address.c_str());
  auto client = NewHTTPClient("");
  if (!client) {
    return Failf("Error creating http client: %s", client.error().c_str());
  }
  auto request = NewRequest(verb, address, std::move(body));
  if (!request) {
    return Fail(
        request.error().WithText(Sprintf("Error creating the request: %s", request.error().c_str())));
  }
  request->SetHeader("Session-Token", util::Base64Std(session_token));
  request->SetHeader("Org-Identifier", util::Base64Std(util::JoinHashIDWithHint(org_id, org_hint)));
  // Set after the two identifying headers, so the caller's additions come last.
  for (const auto& [k, v] : more) request->SetHeader(k, v);
  request->Cancel = std::move(cancel);
  auto reply = (*client)->Do(std::move(*request));
  if (!reply) {
    // A URLError becomes the shared NetworkError, which callers can recognise with `==`; the
    // detail survives only in the log line above the return. Other errors keep their own text
    // behind a prefix.
    if (reply.error().Is(URLError())) {
      quorlog::Logf("debug: %s: network error: %s", name, reply.error().c_str());
      return Fail(quorapperr::NetworkError);
    }
    return Fail(
        reply.error().WithText(Sprintf("Error processing request: %s", reply.error().c_str())));
  }
  AttachmentReply out;
  out.StatusCode = reply->StatusCode;
  out.Status = reply->Status;
  out.Headers = std::move(reply->Headers);
  if (reply->Body) {
    char buf[16 * 1024];
    // Reads at most kAttachmentReplyLimit bytes. Each read asks for the smaller of the 16384-byte
    // buffer and the room left, so the body cannot pass the limit; with 100 bytes of room, 100 are
    // asked for. A read that fails or gives 0 bytes ends the loop, and what was read so far is
    // kept.
    while (out.Body.size() < kAttachmentReplyLimit) {
      auto n = reply->Body->Read(buf, std::min(sizeof buf, kAttachmentReplyLimit - out.Body.size()));
      if (!n || *n == 0) break;
      out.Body.append(buf, *n);
    }
    (void)reply->Body->Close();
  }
  return out;
}

}  // namespace

Result<AttachmentReply> HeadAttachment(BytesView session_token, BytesView org_id,
                                       BytesView org_hint, BytesView attachment_id,
                                       std::stop_token cancel) {
  return Send("quorapphttp.HeadAttachment", "HEAD", session_token, org_id, org_hint,
              attachment_id, nullptr, {}, std::move(cancel));
}

// Takes the body by value and moves it into a reader that owns it, so the bytes live as long as
// the request's body reader does.
Result<AttachmentReply> UploadAttachment(BytesView session_token, BytesView org_id,
                                         BytesView org_hint, BytesView attachment_id,
                                         int64_t body_length, bool range_given,
                                         const types::ContentRange& range, Bytes body,
                                         std::stop_token cancel) {
  // Content-Length is body_length as passed, not derived from body, so the caller must keep the
  // two in agreement.
  std::vector<std::pair<std::string, std::string>> more = {
      {"Content-Length", std::to_string(body_length)},
      {"Content-Type", "binary/octet-stream"},
  };
  // When range_given is false, range is ignored and no Content-Range header is sent.
  if (range_given) more.emplace_back("Content-Range", range.String());
  return Send("quorapphttp.UploadAttachment", "PUT", session_token, org_id, org_hint,
              attachment_id, std::make_unique<OwnedBytesReader>(std::move(body)), more,
              std::move(cancel));
}

}  // namespace quor::quorapphttp
