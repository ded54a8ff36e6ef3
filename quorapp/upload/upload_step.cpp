/*
 * Performs one step of an attachment upload and turns the server's answer into a StepOutcome: go
 * on, wait, or stop with an error. prepareAttachmentUpload must run first, since it yields the
 * file stamp that chunk reads are compared with. processAttachmentUpload then waits for a session,
 * asks the server by HEAD what it holds, encrypts the next chunk from the plaintext file, sends it
 * and lets handleStatus judge the reply. No offset is kept between steps, so a repeated step
 * resumes from what the server reports. A finished upload leaves as the alreadyUploaded() error.
 */
#include "quorapp/upload/upload_step.h"

#include "quorapp/client_backend/attachments/attachments.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/quorapperr/quorapperr.h"
#include "quorapp/quorapphttp/attachment_requests.h"
#include "quorapp/types/http_response.h"
#include "quorlib/quorattach/analyse.h"
#include "quorlib/quorattach/encrypting_reader.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/quortime/duration_text.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/reader.h"

#include <algorithm>
#include <charconv>

namespace quor::upload {
namespace {

using client_backend::AttachmentRow;
using client_backend::AttachmentUploadRow;

std::string Hex(BytesView b) { return util::HexLower(b); }
std::string Dur(Delay d) { return quortime::DurationString(d); }

StepOutcome Wait(Delay d) { return StepOutcome{d, std::nullopt}; }
StepOutcome Failed(Error e) { return StepOutcome{Delay{0}, std::move(e)}; }
// Carries neither error nor delay. It ends the step, not the upload; a finished upload is reported
// with Failed(alreadyUploaded()).
StepOutcome Done() { return StepOutcome{}; }

// Both forms are built on FileChanged(), so callers can recognise a changed file by
// Is(FileChanged()) whatever path the text holds. A cause, such as a failed close, is kept as the
// base of the new error.
Error Changed(const std::string& path, std::optional<Error> cause = std::nullopt) {
  std::string text = Sprintf("attachment file changed since it was registered: %s", path.c_str());
  if (cause) return cause->WithTextAs(std::move(text), FileChanged());
  return FileChanged().WithText(std::move(text));
}

// Marks the upload complete in the store.
std::optional<Error> markComplete(client_backend::ClientBackend& backend, BytesView id) {
  if (auto r = client_backend::Attachments(backend).MarkAttachmentUploadComplete(id); !r) {
    return r.error().WithText(Sprintf("MarkAttachmentUploadComplete(%s) failed: %s",
                                      Hex(id).c_str(), r.error().c_str()));
  }
  return std::nullopt;
}

const char* kHead = "checkServerWithHead";

// Picks the case from the reply's body, since one status covers several conflicts. "invalid
// session" and "complete" must match exactly: "complete" with a trailing newline would end as an
// unknown conflict. The other two are matched by prefix.
StepOutcome processConflict(const quorapphttp::AttachmentReply& r, const AttachmentRow& att,
                            client_backend::ClientBackend& backend) {
  const int code = r.StatusCode;
  const char* text = r.Status.c_str();
  const std::string id = Hex(att.Id);
  const std::string& body = r.Body;
  if (body == "invalid session") {
    quorlog::Logf("error: (%d) %s: Invalid Session; retry in %s", code, text,
                  Dur(defaultRetryDelay).c_str());
    // Waiting is enough to recover, because the next step authenticates and fetches the token
    // again.
    return Wait(defaultRetryDelay);
  }
  if (body == "complete") {
    quorlog::Logf("warning: (%d) %s: upload %s has already completed successfully", code, text,
                  id.c_str());
    // The store is marked before completion is reported; if marking fails, that error is returned
    // in place of alreadyUploaded().
    if (auto err = markComplete(backend, att.Id)) return Failed(*err);
    return Failed(alreadyUploaded());
  }
  if (body.starts_with("rejected")) {
    return Failed(Error::New(
        Sprintf("(%d) %s: upload %s rejected: %s", code, text, id.c_str(), body.c_str())));
  }
  if (body.starts_with("start=")) {
    std::string_view rest = std::string_view(body).substr(6);
    int64_t start = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), start);
    // The whole remainder must be one number. "start=12x" stops at the x and is refused, "start="
    // has no digits, and "start=99999999999999999999" exceeds 64 bits and is reported as out of
    // range.
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) {
      const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return Failed(Error::New(Sprintf("(%d) %s: upload %s unparsable '%s': %s", code, text,
                                       id.c_str(), body.c_str(), why)));
    }
    // The number is only logged. The offset of a chunk comes from the HEAD request in
    // processAttachmentUpload.
    quorlog::Logf("debug: (%d) %s: upload %s: 'start=%lld'", code, text, id.c_str(),
                  static_cast<long long>(start));
    return Done();
  }
  return Failed(Error::New(
      Sprintf("(%d) %s: upload %s unknown conflict: %s", code, text, id.c_str(), body.c_str())));
}

// The handler of the reply's status; nullopt for a status without one.
std::optional<StepOutcome> handleStatus(const quorapphttp::AttachmentReply& r,
                                        const AttachmentRow& att,
                                        client_backend::ClientBackend& backend) {
  const int code = r.StatusCode;
  const char* text = r.Status.c_str();
  switch (code) {
    case 200:  // processOK
      quorlog::Logf("warning: (%d) %s: server thinks upload is incomplete: %s", code, text,
                    Hex(att.Id).c_str());
      return Done();
    case 201:  // processCreated
      quorlog::Logf("info: (%d) %s: upload complete: %s", code, text, Hex(att.Id).c_str());
      // A failed store update stops the upload with an error even though the server has accepted
      // the body.
      if (auto err = markComplete(backend, att.Id)) return Failed(*err);
      return Done();
    case 400:  // processBadRequest
      return Failed(Error::New("Bad Request (400)"));
    case 404:  // processNotFound
      return Failed(Error::New(Sprintf("Not Found (404): %s", Hex(att.Id).c_str())));
    case 409:
      return processConflict(r, att, backend);
    case 503:  // processServiceUnavailable
      return Wait(getRetryAfterDelay(r.Headers, Sprintf("(%d) %s: ", code, text)));
    // An empty result keeps an unknown status apart from Done(); the caller turns it into a "Not
    // implemented" error.
    default:
      return std::nullopt;
  }
}

}  // namespace

// Success is signalled as an error value, so that one field tells the worker to stop. The static
// gives it an address that stays valid, which uploadWorker stores in w.done.
const Error& alreadyUploaded() {
  static const Error e = Error::New("ALREADY UPLOADED");
  return e;
}

const Error& FileChanged() {
  static const Error e = Error::New("attachment file changed since it was registered");
  return e;
}

Delay getRetryAfterDelay(const util::HeaderMap& headers, const std::string& log_prefix) {
  std::optional<int64_t> seconds = util::ParseRetryAfterHeader(headers);
  // A missing, unreadable or negative value falls back to the default delay.
  if (!seconds || *seconds < 0) {
    quorlog::Logf("error: %sno valid Retry-After; %s; using default: %s", log_prefix.c_str(),
                  apptypes::HeaderMapString(headers).c_str(), Dur(defaultRetryDelay).c_str());
    return defaultRetryDelay;
  }
  // The cap is applied to the plain count of seconds, before the conversion to Delay, so a huge
  // header value cannot overflow it or park the worker beyond maxRetryAfter.
  return std::chrono::seconds(std::min<int64_t>(*seconds, maxRetryAfter.count()));
}

// Analyses the file under the row's key and compares the resulting ciphertext length and digest
// with the registered ones. The returned stamp stands for this checked state, which spares later
// chunks a full analysis.
Result<PreparedUpload> prepareAttachmentUpload(client_backend::ClientBackend& backend,
                                               const AttachmentUploadRow& row) {
  auto att = backend.FindAttachmentRowByHash(row.Id);
  if (!att) {
    return Fail(att.error().WithText(Sprintf("FindAttachmentRowByHash(%s) failed: %s",
                                             Hex(row.Id).c_str(), att.error().c_str())));
  }
  const AttachmentRow& a = **att;
  // Returns before the file is opened, so an empty attachment completes even if its file is gone.
  if (a.Ciphertext_length == 0) return PreparedUpload{true, {}};
  QUOR_TRY_ASSIGN(auto file, quorattach::NewCheckedFile(a.Plaintext_file_path));
  const util::SecretBytes key(a.Encryption_key);
  auto analysis = quorattach::Analyse(*file, key);
  const quorattach::FileStamp stamp = file->Starting();
  // Closed before either result is examined, so a failed analysis does not leave the file open.
  // The analysis error is reported ahead of the close error.
  Result<void> closed = file->Close();
  if (!analysis) return Fail(analysis.error());
  if (!closed) return Fail(Changed(a.Plaintext_file_path, closed.error()));
  const BytesView digest(reinterpret_cast<const char*>(analysis->CiphertextDigest.data()),
                         analysis->CiphertextDigest.size());
  // With 1000 bytes registered, an analysis giving 1016 is a changed file. Equal lengths still
  // need equal digests, unless the row has no digest to compare.
  if (analysis->CiphertextLength != a.Ciphertext_length ||
      (!a.Ciphertext_digest.empty() && digest != BytesView(a.Ciphertext_digest))) {
    return Fail(Changed(a.Plaintext_file_path));
  }
  return PreparedUpload{false, stamp};
}

Result<headResultStruct> checkServerWithHEAD(BytesView token, BytesView org_id, BytesView org_hint,
                                             BytesView attachment_id, std::stop_token cancel) {
  headResultStruct out;
  const bool cancellable = cancel.stop_possible();
  auto reply = quorapphttp::HeadAttachment(token, org_id, org_hint, attachment_id, cancel);
  if (!reply) {
    if (reply.error() == quorapperr::NetworkError) {
      // A halt can surface as a network error. Testing the token first reports Halting instead of
      // scheduling a retry on an account that is stopping.
      if (cancellable && cancel.stop_requested()) return Fail(quorapperr::Halting);
      quorlog::Logf("debug: %s: network error; retry in %s", kHead, Dur(defaultRetryDelay).c_str());
      // A network error is returned as a successful result with a delay, so the caller waits
      // instead of failing the upload.
      out.retryDelay = defaultRetryDelay;
      return out;
    }
    return Fail(reply.error().WithText(Sprintf("%s: quorapphttp.HeadAttachment failed: %s", kHead,
                                               reply.error().c_str())));
  }
  const std::string headers = apptypes::HeaderMapString(reply->Headers);
  quorlog::Logf("debug: %s: (%d) %s; %s", kHead, reply->StatusCode, reply->Status.c_str(),
                headers.c_str());
  switch (reply->StatusCode) {
    case 200:
    case 206: {
      auto length = util::ParseContentLengthHeader(reply->Headers);
      if (!length) return Fail("invalid or missing Content-Length");
      out.contentLength = *length;
      // A 200 needs only Content-Length, while a 206 must also carry a Content-Range, from which
      // the caller derives the next offset.
      if (reply->StatusCode == 200) return out;
      auto range = util::ParseContentRangeHeader(reply->Headers);
      if (!range) return Fail("invalid or missing Content-Range");
      out.contentRangePresent = true;
      out.range = types::ContentRange{range->first, range->last, range->total};
      return out;
    }
    // No range is set, so the caller starts at byte 0.
    case 204:
      return out;
    case 503:
      out.retryDelay = getRetryAfterDelay(reply->Headers);
      return out;
    default:
      return Failf("%s: Unhandled httpResponse: (%d), %s; %s", kHead, reply->StatusCode,
                   reply->Status.c_str(), headers.c_str());
  }
}

Result<Bytes> readCipherTextChunk(const std::string& path, int64_t offset,
                                  const util::SecretBytes& key,
                                  const quorattach::FileStamp& stamp) {
  QUOR_TRY_ASSIGN(auto file, quorattach::NewCheckedFile(path));
  // Chunks are read in separate steps, each opening the file anew. A file altered in between would
  // mix ciphertext of two contents in one upload, so a differing stamp ends the read before any
  // byte is encrypted.
  if (file->Starting() != stamp) {
    (void)file->Close();
    return Fail(Changed(path));
  }
  // The reader takes ownership of the file, so from here on closing the reader is what closes the
  // file.
  QUOR_TRY_ASSIGN(auto reader,
                  quorattach::NewEncryptingReader(std::move(file), key,
                                                  quorattach::RunningMAC::kWithout));
  // The reader, and with it the file, is closed on every way out; a close that reports a
  // change fails the chunk.
  auto read = [&]() -> Result<Bytes> {
    if (offset != 0) {
      auto at = reader->Seek(offset, quorattach::kSeekStart);
      if (!at) {
        return Fail(at.error().WithText(Sprintf("Seek failed: %s", at.error().c_str())));
      }
      // Bytes read from another position would be sent under the wrong range, so a seek that lands
      // elsewhere is an error.
      if (*at != offset) {
        return Failf("Seek pos %lld != %lld", static_cast<long long>(*at),
                     static_cast<long long>(offset));
      }
    }
    Bytes chunk;
    auto full = util::ReadFull(*reader, static_cast<size_t>(kChunkSize), chunk);
    if (!full) {
      if (full.error() == util::EndOfStream) return Fail(util::EndOfStream);
      // An unexpected end only means a short last chunk: with a body of two full chunks plus 10
      // bytes, the third read returns those 10. A plain end of stream means there was nothing at
      // `offset`, which is an error.
      if (!(full.error() == util::UnexpectedEndOfStream)) {
        return Fail(full.error().WithText(Sprintf("ReadFull failed: %s", full.error().c_str())));
      }
    }
    return chunk;
  };
  Result<Bytes> chunk = read();
  Result<void> closed = reader->Close();
  // A read error takes precedence; the close result matters only for a chunk that was read.
  if (!chunk) return chunk;
  if (!closed) return Fail(Changed(path, closed.error()));
  return chunk;
}

StepOutcome processAttachmentUpload(const std::string& name_text, const AttachmentUploadRow& row,
                                    const PreparedUpload& prepared, std::stop_token halt,
                                    client_backend::ClientBackend& backend,
                                    transport::TransporterSession& session,
                                    const UploadNoticeSink& notify) {
  const char* name = name_text.c_str();
  quorlog::Logf("debug: %s: start process attachment %s", name, Hex(row.Id).c_str());

  // The session: open, or the halt.
  transport::SessionWaitChan wait = session.WaitForSession();
  // Three ways out: the signal is the halt, a value is the session's error, and the remaining wake
  // lets the step go on.
  Received<Error> got = wait->ReceiveOrWake({halt});
  if (got.woke == Woke::kSignal) {
    quorlog::Logf("debug: %s: haltChan closed", name);
    return Failed(quorapperr::Halting);
  }
  if (got.woke == Woke::kValue) {
    return Failed(got.value->WithText(Sprintf("WaitForSession sent %s", got.value->c_str())));
  }
  if (auto auth = session.Authenticate(halt, std::stop_token()); !auth) {
    // Authentication may have failed because of the halt, so that is tested before a retry is
    // chosen.
    if (halt.stop_requested()) return Failed(quorapperr::Halting);
    quorlog::Logf("error: %s: %s: retry in %s", name, auth.error().c_str(),
                  Dur(sessionRetryDelay).c_str());
    return Wait(sessionRetryDelay);
  }
  std::optional<util::SecretBytes> token = session.GetSessionToken();
  // Authentication does not guarantee a token at this point; without one the step waits and starts
  // over.
  if (!token) {
    quorlog::Logf("warning: %s: no session available; waiting %s", name,
                  Dur(sessionRetryDelay).c_str());
    return Wait(sessionRetryDelay);
  }

  auto att_found = backend.FindAttachmentRowByHash(row.Id);
  if (!att_found) {
    return Failed(att_found.error().WithText(Sprintf("FindAttachmentRowByHash(%s) failed: %s",
                                                     Hex(row.Id).c_str(),
                                                     att_found.error().c_str())));
  }
  // A reference into the row held by `att_found`, which must stay in scope for the rest of the
  // step.
  const AttachmentRow& att = **att_found;
  auto org_found = backend.FindOrgRowByHash(row.Org);
  if (!org_found) {
    return Failed(org_found.error().WithText(Sprintf(
        "FindOrgRowByHash(%s) failed: %s", Hex(row.Org).c_str(), org_found.error().c_str())));
  }
  const auto& org = **org_found;

  auto head = checkServerWithHEAD(token->view(), org.Id, org.Server_hint, att.Id, halt);
  if (!head) {
    if (head.error() == quorapperr::Halting) return Failed(quorapperr::Halting);
    return Failed(head.error().WithText(Sprintf("checkServerWithHEAD(%s, %s) failed: %s",
                                                Hex(org.Server_hint).c_str(), Hex(att.Id).c_str(),
                                                head.error().c_str())));
  }
  if (head->retryDelay > Delay{0}) return Wait(head->retryDelay);

  const int64_t L = att.Ciphertext_length;
  // The server's holding must lie within the body, so that the next chunk starts inside it
  // (and its start, one past the last byte held, is a number).
  if (head->contentRangePresent &&
      (head->range.LastBytePos < head->range.FirstBytePos || head->range.LastBytePos >= L)) {
    return Failed(Error::New(
        Sprintf("invalid Content-Range bytes %lld-%lld/%lld for a body of %lld bytes",
                static_cast<long long>(head->range.FirstBytePos),
                static_cast<long long>(head->range.LastBytePos),
                static_cast<long long>(head->range.CompleteLength), static_cast<long long>(L))));
  }
  // Positions are inclusive: if the server holds bytes 0-499 of 1000, the next chunk starts at
  // 500. Without a range the upload starts at 0.
  const int64_t c0 = head->contentRangePresent ? head->range.LastBytePos + 1 : 0;
  const util::SecretBytes key(att.Encryption_key);
  auto chunk = readCipherTextChunk(att.Plaintext_file_path, c0, key, prepared.stamp);
  if (!chunk) {
    // Passed on without a prefix, so the text naming the changed file stays as it is.
    if (chunk.error().Is(FileChanged())) return Failed(chunk.error());
    return Failed(chunk.error().WithText(
        Sprintf("readCipherTextChunk failed: %s", chunk.error().c_str())));
  }
  const auto n = static_cast<int64_t>(chunk->size());
  // The last byte of the chunk, also inclusive: 300 bytes from 500 end at 799.
  const int64_t c1 = c0 + n - 1;

  if (c0 == 0) {
    // Sent by each step that begins at byte 0, so a retry with nothing yet held by the server
    // repeats it.
    notify(UploadNotice{kUploadStart, att.Id, 0, std::nullopt});
  } else {
    // 64-bit arithmetic: C1 * 100 stays far from overflow for any body a file can hold.
    const auto progress = static_cast<int>(static_cast<int64_t>(c1) * 100 / L);
    // Sent before the request, so the percentage already counts this chunk: with c1 = 799 and L =
    // 1000 it is 79. A chunk ending at byte 999 gives 99, so 100 is not reported here.
    notify(UploadNotice{kUploadProgress, att.Id, progress, std::nullopt});
  }

  // The chunk is moved into the request, which is why its size was taken into `n` beforehand.
  auto reply = quorapphttp::UploadAttachment(token->view(), org.Id, org.Server_hint, att.Id, n,
                                             true, types::ContentRange{c0, c1, L},
                                             std::move(*chunk), halt);
  if (!reply) {
    if (reply.error() == quorapperr::NetworkError) {
      if (halt.stop_requested()) return Failed(quorapperr::Halting);
      quorlog::Logf("debug: %s: network error; retry in %s", name, Dur(defaultRetryDelay).c_str());
      return Wait(defaultRetryDelay);
    }
    return Failed(reply.error().WithText(Sprintf("%s: quorapphttp.UploadAttachment failed: %s",
                                                 name, reply.error().c_str())));
  }
  quorlog::Logf("debug: %s: http status (%d) %s: headers %s: body %s", name, reply->StatusCode,
                reply->Status.c_str(), apptypes::HeaderMapString(reply->Headers).c_str(),
                reply->Body.c_str());

  std::optional<StepOutcome> handled = handleStatus(*reply, att, backend);
  if (!handled) {
    return Failed(Error::New(Sprintf("Not implemented: response: (%d) %s", reply->StatusCode,
                                     reply->Status.c_str())));
  }
  // An error or a delay from the reply goes first, so the byte count below is not consulted for
  // them.
  if (handled->err || handled->delay > Delay{0}) return *handled;
  // Bytes 500-799 of 1000 give 800, so the upload stays open and the next step asks the server
  // again.
  if (c0 + n != L) return Done();
  quorlog::Logf("debug: %s: upload of %s done", name, Hex(att.Id).c_str());
  return Failed(alreadyUploaded());
}

}  // namespace quor::upload
