/*
 * Carries out one step of an attachment download: find the rows, work out the next ciphertext
 * range from the size of the decrypted file, request it, and decrypt whole sections into that
 * file. The file's length is the only record of progress, so a step can resume after a restart.
 * processAttachmentDownload drives the step, HandleReply picks the action by status,
 * storeAttachmentBody writes, and FinishWhenComplete checks the digest and marks the row. A
 * StepResult either asks for another step, perhaps after a delay, or ends the row with an error,
 * and successful completion travels as the error alreadyDownloaded.
 */
#include "quorapp/download/download_step.h"

#include "quorapp/client_backend/attachments/attachments.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/quorapperr/quorapperr.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/client.h"
#include "quorapp/quorapphttp/request.h"
#include "quorapp/quorapphttp/transport/transporter.h"
#include "quorlib/config/config.h"
#include "quorlib/hasher/sha.h"
#include "quorlib/quorattach/analyse.h"
#include "quorlib/quorattach/file.h"
#include "quorlib/quorattach/format.h"
#include "quorlib/quorattach/source.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/quortime/duration_text.h"
#include "quorlib/types/ranges.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/httputil.h"
#include "quorlib/util/idtext.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quor::download {

// Not a failure: the step returns it once the row has been marked complete, and the worker
// compares against it.
const Error alreadyDownloaded = Error::New("ALREADY DOWNLOADED");
// Marks a body that broke off while being read. StoreReply turns it into a delayed retry, unlike
// the other storage errors, which end the row.
const Error downloadIOError = Error::New("Download IO Error");

namespace {

using client_backend::AttachmentRow;
using quorattach::kSealedSectionSize;
using std::chrono::milliseconds;

std::string Hex(BytesView b) { return util::HexLower(b); }

// Owns one descriptor and closes it on every way out of a scope. It can't be copied, since two
// owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership, so that the caller can close the descriptor itself and see the result.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

StepResult Delay(milliseconds d) { return StepResult{d, std::nullopt}; }
// Also carries the two outcomes that are not faults, alreadyDownloaded and Halting.
StepResult Failure(Error e) { return StepResult{milliseconds(0), std::move(e)}; }
// Asks for the next step without a delay, used when a range was stored and more is left.
StepResult Done() { return StepResult{}; }

// The size of the decrypted copy; a missing file counts as empty.
Result<int64_t> PlaintextFileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return static_cast<int64_t>(st.st_size);
  // No file yet means no progress, so the download starts at offset 0.
  if (errno == ENOENT) return int64_t{0};
  return Failf("stat %s failed: %s", path.c_str(), std::strerror(errno));
}

// The Retry-After delay of a 204 or 503: its seconds, at most a day; 60 s when missing,
// unparsable or negative.
StepResult RetryAfter(const apptypes::HTTPResponse& r) {
  std::optional<int64_t> secs = util::ParseRetryAfterHeader(r.Headers);
  // Zero is a valid value and gives no delay.
  if (!secs || *secs < 0) {
    quorlog::Logf("error: (%d) %s: no valid Retry-After; %s; using default: %s", r.StatusCode,
                  r.Status.c_str(), r.String().c_str(),
                  quortime::DurationString(kDefaultRetryDelay).c_str());
    return Delay(kDefaultRetryDelay);
  }
  return Delay(std::min<milliseconds>(std::chrono::seconds(*secs), kMaxRetryDelay));
}

}  // namespace

// Rejects rows whose numbers would break the offset arithmetic of later steps. The ciphertext is a
// run of sealed sections, each holding a MAC besides its data, and only the last may be shorter
// than kSealedSectionSize. A length of 0 passes and is handled separately.
Result<void> CheckAttachmentRow(const AttachmentRow& row) {
  const char* why = nullptr;
  const int64_t tail = row.Ciphertext_length % kSealedSectionSize;
  if (row.Encryption_key.size() != quorattach::kKeySize) {
    return Failf("invalid attachment row %s: attachment key must be 32 bytes, got %zu",
                 Hex(row.Id).c_str(), row.Encryption_key.size());
  }
  // Needs its own test: in C++ the remainder of a negative length is zero or negative, so the tail
  // test below would let it through.
  if (row.Ciphertext_length < 0)
    why = "negative ciphertext length";
  else if (tail >= 1 && tail <= quorattach::kMACSize)
    why = "ciphertext length ends inside a MAC";
  if (why) {
    return Failf("invalid attachment row %s: %s (%lld)", Hex(row.Id).c_str(), why,
                 static_cast<long long>(row.Ciphertext_length));
  }
  return Ok();
}

// Opens the file for writing at any offset without truncating it, because the sections already in
// it are the progress so far. The caller owns the returned descriptor.
Result<int> OpenOutputFile(const std::string& path) {
  int fd;
  do {
    // O_EXCL makes this call succeed only for a new file, which then gets mode 0600. O_NOFOLLOW
    // refuses a path whose last component is a symbolic link.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  // The file is there from an earlier step, so it is opened again without O_CREAT. A symbolic link
  // also ends up here and is then refused by O_NOFOLLOW.
  if (fd < 0 && errno == EEXIST) {
    do {
      fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return Failf("open %s: %s", path.c_str(), std::strerror(errno));
  return fd;
}

// Reads the directory setting on each call and has CreateAttachmentFile provide a path in it. The
// caller must record that path or remove the file.
Result<std::string> generatePlaintextFilePath() {
  std::string dir = config::Get("QuorLocalAttachmentDir").value_or("");
  if (dir.empty()) return Fail("no QuorLocalAttachmentDir specified");
  Result<std::string> path = quorattach::CreateAttachmentFile(dir);
  if (!path) return Fail(path.error().Wrap("creating the attachment file"));
  return path;
}

// Decrypts the ciphertext range from c0 up to but not including ce and writes it at plaintext
// offset pt. Both c0 and pt must lie on section boundaries and name the same section. Returns the
// number of ciphertext bytes stored, counting whole sections only, so 0 means that no progress was
// made.
Result<int64_t> storeAttachmentBody(const AttachmentRow& row, util::Reader& body, int64_t pt,
                                    int64_t c0, int64_t ce, ReceivedDigest* received) {
  const std::string& path = row.Plaintext_file_path;
  quorlog::Logf("debug: %s: %lld (%lld, %lld) at %s", "storeAttachmentBody",
                static_cast<long long>(pt), static_cast<long long>(c0), static_cast<long long>(ce),
                path.c_str());
  Result<int> opened = OpenOutputFile(path);
  if (!opened)
    return Failf("openOutputFile(%s) failed: %s", path.c_str(), opened.error().Text().c_str());
  Fd fd(*opened);
  util::SecretBytes key(row.Encryption_key);

  std::vector<char> buf(kSealedSectionSize);
  int64_t pos = c0;
  int64_t offset = pt;
  // Counted from the start of the attachment, not of the reply: a range starting at 2 *
  // kSealedSectionSize begins with index 2. decryptSection gets this number with each section.
  int64_t index = c0 / kSealedSectionSize;
  int64_t copied = 0;
  // Holds a read or decrypt error until the buffer is wiped and the file closed. Sections written
  // before the error stay in the file.
  Result<int64_t> outcome = int64_t{0};
  while (pos < ce) {
    // Limits the last read to what the range still holds, so bytes beyond ce are not consumed.
    const size_t want = static_cast<size_t>(std::min<int64_t>(kSealedSectionSize, ce - pos));
    Result<quorattach::Gathered> got = quorattach::ReadUpTo(body, buf.data(), want);
    if (!got) {
      quorlog::Logf("error: storeAttachmentBody: reading the body failed: %s: %s", path.c_str(),
                    got.error().Text().c_str());
      outcome = Fail(downloadIOError);
      break;
    }
    if (got->n == 0) {
      if (pos == c0) quorlog::Logf("debug: %s: chunk is empty", "storeAttachmentBody");
      break;
    }
    // A piece short of its section is a partial tail unless it is the attachment's last
    // section; a later step fetches it again.
    const bool last_of_body = pos + static_cast<int64_t>(got->n) == row.Ciphertext_length;
    // The first test catches a body that ended early, the second a range that stops inside a
    // section before the end of the attachment. With a sealed section of S bytes and a length of
    // 2S + 50, a final piece of 50 at position 2S passes, but 50 bytes at position S do not.
    if (got->n < want || (got->n < static_cast<size_t>(kSealedSectionSize) && !last_of_body)) break;
    // Decryption comes before the write, so a section that fails it never reaches the file.
    Result<Bytes> plain = quorattach::decryptSection(BytesView(buf.data(), got->n), index, key);
    if (!plain) {
      outcome = Failf("error: copying the plaintext to %s failed: %s", path.c_str(),
                      plain.error().Text().c_str());
      break;
    }
    size_t done = 0;
    while (done < plain->size()) {
      // pwrite may take fewer bytes than offered, hence the loop. The explicit offset means that
      // fetching a section again overwrites the same place instead of appending.
      ssize_t w = ::pwrite(fd.get(), plain->data() + done, plain->size() - done,
                           static_cast<off_t>(offset + done));
      if (w < 0 && errno == EINTR) continue;
      // Part of a section may already be in the file here. The next step rounds the size down to a
      // section boundary and writes that section again.
      if (w <= 0) {
        sodium_memzero(plain->data(), plain->size());
        return Failf("error: copying the plaintext to %s failed: %s", path.c_str(),
                     std::strerror(errno));
      }
      done += static_cast<size_t>(w);
    }
    sodium_memzero(plain->data(), plain->size());
    if (received && !received->broken) {
      // The running hash is valid only if sections arrive without a gap or a repeat. One section
      // out of place sets broken for the rest of the run, and FinishWhenComplete then computes the
      // digest from the file instead. This happens when a run resumes a partly filled file.
      if (received->next == pos) {
        received->sha.Update(BytesView(buf.data(), got->n));
        received->next += static_cast<int64_t>(got->n);
      } else {
        received->broken = true;
      }
    }
    offset += static_cast<int64_t>(plain->size());
    copied += static_cast<int64_t>(plain->size());
    pos += static_cast<int64_t>(got->n);
    index++;
  }
  sodium_memzero(buf.data(), buf.size());
  // release keeps the destructor from closing the descriptor a second time. A failed close is only
  // logged.
  if (::close(fd.release()) != 0) {
    quorlog::Logf("error: %s: Close failed on %s: %s", "storeAttachmentBody", path.c_str(),
                  std::strerror(errno));
  }
  quorlog::Logf("debug: %s: copied %lld bytes", "storeAttachmentBody",
                static_cast<long long>(copied));
  if (!outcome) return outcome;
  return pos - c0;
}

namespace {

// When the decrypted copy holds the whole attachment: checks it (exact size; the re-sealed
// body's SHA-256 against the recorded digest), marks the download complete and returns
// alreadyDownloaded. A file still short returns nothing (the caller goes on). A digest
// mismatch empties the file and fails; the row stays pending.
std::optional<Error> FinishWhenComplete(const StepContext& ctx, const AttachmentRow& row,
                                        bool* complete) {
  *complete = false;
  const std::string& path = row.Plaintext_file_path;
  // The size without the MACs, which is what the decrypted file must reach.
  Result<int64_t> want = quorattach::ComputePlaintextSize(0, row.Ciphertext_length);
  if (!want) return want.error();
  Result<int64_t> have = PlaintextFileSize(path);
  if (!have) return have.error();
  if (*have < *want) return std::nullopt;
  // Surplus bytes past the expected end are cut off before the digest is checked.
  if (*have > *want && ::truncate(path.c_str(), static_cast<off_t>(*want)) != 0) {
    return Error::New(Sprintf("truncate %s failed: %s", path.c_str(), std::strerror(errno)));
  }
  const ReceivedDigest* got = ctx.received.get();
  // Uses the hash gathered while storing, which spares reading the file again. It counts only if
  // it covers the full ciphertext length with no break in the order.
  if (!row.Ciphertext_digest.empty() && got && !got->broken && got->next == row.Ciphertext_length) {
    // Every section of the file came in order in this run: their digest is the body's.
    if (BytesView(AsBytes(got->sha.Sum())) != BytesView(row.Ciphertext_digest)) {
      // The length is the progress marker, so an emptied file makes a later attempt start again
      // from the first section. Leaving it full would only repeat the mismatch.
      if (::truncate(path.c_str(), 0) != 0) {
        quorlog::Logf("error: %s: emptying %s failed: %s", ctx.worker.c_str(), path.c_str(),
                      std::strerror(errno));
      }
      return Error::New(
          Sprintf("downloaded attachment %s does not match its digest", Hex(row.Id).c_str()));
    }
  } else if (!row.Ciphertext_digest.empty()) {
    Result<std::unique_ptr<quorattach::ReadOnlyFile>> f = quorattach::ReadOnlyFile::Open(path);
    if (!f) return f.error();
    // Works back from the decrypted file to the length and digest of the ciphertext, which needs
    // the row's own key. This covers files filled over several runs.
    Result<quorattach::Analysis> a =
        quorattach::Analyse(**f, util::SecretBytes(row.Encryption_key));
    (void)(*f)->Close();
    if (!a) return a.error();
    if (a->CiphertextLength != row.Ciphertext_length ||
        BytesView(AsBytes(a->CiphertextDigest)) != BytesView(row.Ciphertext_digest)) {
      if (::truncate(path.c_str(), 0) != 0) {
        quorlog::Logf("error: %s: emptying %s failed: %s", ctx.worker.c_str(), path.c_str(),
                      std::strerror(errno));
      }
      return Error::New(
          Sprintf("downloaded attachment %s does not match its digest", Hex(row.Id).c_str()));
    }
  }
  client_backend::Attachments atts(*ctx.backend);
  // Comes after the checks, so a mismatch leaves the row pending.
  if (Result<void> m = atts.MarkAttachmentDownloadComplete(row.Id); !m) {
    return Error::New(Sprintf("MarkAttachmentDownloadComplete(0x%s) failed: %s",
                              Hex(row.Id).c_str(), m.error().Text().c_str()));
  }
  *complete = true;
  quorlog::Logf("debug: %s: %s Done", ctx.worker.c_str(), Hex(row.Id).c_str());
  return alreadyDownloaded;
}

Result<void> emptyFileDownload(client_backend::ClientBackend& backend, const AttachmentRow& row) {
  client_backend::Attachments atts(backend);
  if (Result<void> m = atts.MarkAttachmentDownloadComplete(row.Id); !m) {
    return Fail(m.error().Wrap("MarkAttachmentDownloadComplete"));
  }
  // Opening is enough: it creates the file if it is missing, and there is nothing to write.
  Result<int> fd = OpenOutputFile(row.Plaintext_file_path);
  if (!fd) {
    return Failf("openOutputFile(%s) failed: %s", row.Plaintext_file_path.c_str(),
                 fd.error().Text().c_str());
  }
  if (::close(*fd) != 0) quorlog::Logf("warning: Close() failed: %s", std::strerror(errno));
  return Ok();
}

// The handler of a 200 (the whole body) or 206 (one aligned range).
StepResult StoreReply(const StepContext& ctx, apptypes::HTTPResponse& r, const AttachmentRow& row,
                      bool whole) {
  int64_t first = 0;
  int64_t end = row.Ciphertext_length;  // exclusive
  const char* handler = whole ? "processOK" : "processPartialContent";
  if (!whole) {
    // The range is taken from the reply, not from what was requested, so each of its values is
    // checked before it is used as an offset.
    std::optional<util::ContentRange> cr = util::ParseContentRangeHeader(r.Headers);
    if (!cr) {
      return Failure(Error::New(Sprintf("(%d) %s: invalid Content-Range header: %s", r.StatusCode,
                                        r.Status.c_str(), r.String().c_str())));
    }
    // A different total means that the server's attachment is not the one the row describes, and
    // the section arithmetic would not fit it.
    if (cr->total != row.Ciphertext_length) {
      return Failure(Error::New(Sprintf(
          "(%d) %s: Content-Range CompleteLength (%lld != %lld)attachmentRow.Ciphertext_length",
          r.StatusCode, r.Status.c_str(), static_cast<long long>(cr->total),
          static_cast<long long>(row.Ciphertext_length))));
    }
    // Decryption works on whole sections, so a range that starts inside one can't be used.
    if (cr->first % kSealedSectionSize != 0) {
      return Failure(
          Error::New(Sprintf("(%d) %s: content-range not on section boundary: %lld remainder %lld",
                             r.StatusCode, r.Status.c_str(), static_cast<long long>(cr->first),
                             static_cast<long long>(cr->first % kSealedSectionSize))));
    }
    if (cr->last < cr->first || cr->last >= row.Ciphertext_length) {
      return Failure(Error::New(Sprintf("(%d) %s: invalid Content-Range header: %s", r.StatusCode,
                                        r.Status.c_str(), r.String().c_str())));
    }
    first = cr->first;
    // Content-Range names its last byte, while the code below uses an exclusive end: bytes 0-99
    // give first 0 and end 100.
    end = cr->last + 1;
  }
  // Each sealed section before the range stands for one plaintext section, so a range starting at
  // the fourth sealed section is written at 3 * kPlaintextSectionSize.
  const int64_t pf = first / kSealedSectionSize * quorattach::kPlaintextSectionSize;
  Result<int64_t> size = PlaintextFileSize(row.Plaintext_file_path);
  if (!size) {
    return Failure(Error::New(
        Sprintf("(%d) %s: %s", r.StatusCode, r.Status.c_str(), size.error().Text().c_str())));
  }
  // Writing beyond the current end would leave a gap of zeros, and the file's length would then
  // count that gap as downloaded.
  if (*size < pf) {
    return Failure(Error::New(Sprintf(
        "(%d) %s: startingPlaintextOffset from Content-Range (%lld) > fileInfo.Size() (%lld); %s",
        r.StatusCode, r.Status.c_str(), static_cast<long long>(pf), static_cast<long long>(*size),
        row.Plaintext_file_path.c_str())));
  }
  util::Reader* body = r.Body.get();
  util::BytesReader none{BytesView()};
  // A reply without a body is treated as an empty one: nothing is stored and the step is delayed.
  if (!body) body = &none;
  Result<int64_t> stored = storeAttachmentBody(row, *body, pf, first, end, ctx.received.get());
  if (!stored) {
    // The body is read as it arrives: a halt during the read ends it as a halt during the
    // request does (the sections before it stay).
    if (ctx.halt.stop_requested()) return Failure(quorapperr::Halting);
    // The sections stored before the break stay, so the retry asks only for what follows them.
    if (stored.error().Is(downloadIOError)) {
      quorlog::Logf("error: %s: downloadIOError: retry in %s", handler,
                    quortime::DurationString(kDefaultRetryDelay).c_str());
      return Delay(kDefaultRetryDelay);
    }
    return Failure(stored.error().Wrap("storeAttachmentBody"));
  }
  bool complete = false;
  // Runs after every stored range, since only the file's size tells whether this was the last one.
  std::optional<Error> fin = FinishWhenComplete(ctx, row, &complete);
  if (complete) {
    quorlog::Logf("info: %s: (%d) %s: download complete: %lld (ciphertext) bytes", handler,
                  r.StatusCode, r.Status.c_str(), static_cast<long long>(row.Ciphertext_length));
    return Failure(*fin);
  }
  if (fin) return Failure(*fin);
  // Not complete: a reply that added no whole section is not asked again at once.
  if (*stored == 0) return Delay(kDefaultRetryDelay);
  return Done();
}

StepResult HandleReply(const StepContext& ctx, apptypes::HTTPResponse& r,
                       const AttachmentRow& row) {
  switch (r.StatusCode) {
    // The server sent everything in spite of the Range header, so storing starts at offset 0 and
    // overwrites sections already held.
    case 200:
      return StoreReply(ctx, r, row, true);
    case 204:
    case 503:
      return RetryAfter(r);
    case 206:
      return StoreReply(ctx, r, row, false);
    case 307:
      return Failure(Error::New("processTemporaryRedirect not implemented"));
    case 400:
      return Failure(Error::New("Bad Request (400)"));
    case 404:
      return Failure(Error::New(Sprintf("Not Found (404): 0x%s", Hex(row.Id).c_str())));
    case 409: {
      // Worth retrying, because the next step authenticates again before it sends the request. Any
      // other 409 ends the row.
      if (r.BodyAsString() == "invalid session") {
        quorlog::Logf("error: (%d) %s: Invalid Session; retry in %s", r.StatusCode,
                      r.Status.c_str(), quortime::DurationString(kDefaultRetryDelay).c_str());
        return Delay(kDefaultRetryDelay);
      }
      return Failure(Error::New("Conflict (409)"));
    }
    default:
      return Failure(Error::New(
          Sprintf("Not implemented: response: (%d) %s", r.StatusCode, r.Status.c_str())));
  }
}

}  // namespace

// Requests the bytes first to last, both included, and returns the reply whatever its status.
// Errors come back as Halting, as NetworkError, which the caller retries, or as text, which ends
// the row.
Result<apptypes::HTTPResponse> DownloadAttachment(
    std::stop_token halt, const util::SecretBytes& token, BytesView attachment_id, BytesView org,
    BytesView org_hint, BytesView channel, BytesView channel_hint, BytesView message,
    BytesView message_hint, int64_t first, int64_t last, size_t max_body) {
  std::string url = quorapphttp::computeDownloadAttachmentHTTPAddress(org_hint, attachment_id,
                                                                      channel_hint, message_hint);
  quorlog::Logf("debug: %s: start GET: %s; Range: bytes %lld-%lld",
                "quorapphttp.DownloadAttachment", url.c_str(), static_cast<long long>(first),
                static_cast<long long>(last));
  Result<std::unique_ptr<quorapphttp::NativeClient>> client = quorapphttp::NewHTTPClient("");
  if (!client) return Failf("Error creating http client: %s", client.error().Text().c_str());
  Result<quorapphttp::Request> req = quorapphttp::NewRequest("GET", url, nullptr);
  if (!req) return Failf("Error creating the request: %s", req.error().Text().c_str());
  req->SetHeader("Session-Token", util::Base64Std(token.view()));
  req->SetHeader("Range", types::Range{first, last}.String());
  req->SetHeader("Org-Identifier", util::Base64Std(util::JoinHashIDWithHint(org, org_hint)));
  req->SetHeader("Channel-Identifier",
                 util::Base64Std(util::JoinHashIDWithHint(channel, channel_hint)));
  req->SetHeader("Message-Hash-Id", util::Base64Std(message));
  req->Cancel = halt;
  // The cap applies to the reply's body, and the caller passes the full ciphertext length because
  // a 200 reply carries the whole attachment.
  req->MaxBodyBytes = max_body;
  // Taken section by section by storeAttachmentBody, never held whole.
  req->StreamBody = true;
  Result<apptypes::HTTPResponse> resp = (*client)->Do(std::move(*req));
  if (!resp) {
    // Tested first, because halt cancels the request and that also appears as an error, which
    // could otherwise be taken for a network fault.
    if (halt.stop_requested()) return Fail(quorapperr::Halting);
    if (resp.error().Is(quorapphttp::URLError())) {
      quorlog::Logf("debug: %s: network error: %s", "quorapphttp.DownloadAttachment",
                    resp.error().Text().c_str());
      return Fail(quorapperr::NetworkError);
    }
    return Failf("Error processing request: %s; %s", "error", resp.error().Text().c_str());
  }
  return resp;
}

// Runs one step for a queued row and is called again until it returns an error. It keeps no
// position between calls but derives it from the file each time, so a step may be repeated after
// any delay.
StepResult processAttachmentDownload(const StepContext& ctx,
                                     const client_backend::AttachmentDownloadRow& qrow) {
  const char* w = ctx.worker.c_str();
  quorlog::Logf("debug: %s: start process attachment %s", w, quorlog::ID2String(qrow.Id).c_str());
  auto& be = *ctx.backend;
  Result<std::shared_ptr<AttachmentRow>> found = be.FindAttachmentRowByHash(qrow.Id);
  if (!found) {
    return Failure(Error::New(Sprintf("getAttachmentRow(%s) failed: %s", Hex(qrow.Id).c_str(),
                                      found.error().Text().c_str())));
  }
  // The step's own copy: the cached row is shared with other readers.
  AttachmentRow row = **found;
  // Must pass before the length and key are used below.
  if (Result<void> ok = CheckAttachmentRow(row); !ok) return Failure(ok.error());
  // The ids and server hints of the org, channel and message are needed for the request, so a
  // missing row ends the step before a file is created.
  auto org = be.FindOrgRowByHash(qrow.Org);
  if (!org) {
    return Failure(Error::New(Sprintf("FindOrgRowByHash(0x%s) failed: %s", Hex(qrow.Org).c_str(),
                                      org.error().Text().c_str())));
  }
  auto channel = be.FindChannelRowByHash(qrow.Channel);
  if (!channel) {
    return Failure(Error::New(Sprintf("FindChannelRowByHash(0x%s) failed: %s",
                                      Hex(qrow.Channel).c_str(), channel.error().Text().c_str())));
  }
  auto message = be.FindMessageRowByHash(qrow.Message, qrow.Channel);
  if (!message) {
    return Failure(
        Error::New(Sprintf("FindMessageRowByHash(0x%s, 0x%s) failed: %s", Hex(qrow.Message).c_str(),
                           Hex(qrow.Channel).c_str(), message.error().Text().c_str())));
  }

  // First step for this attachment. The path is stored before any data is written, so that later
  // steps and later runs continue in the same file.
  if (row.Plaintext_file_path.empty()) {
    Result<std::string> path = generatePlaintextFilePath();
    if (!path) return Failure(path.error().Wrap("generatePlaintextFilePath()"));
    client_backend::Attachments atts(be);
    // If the path can't be recorded, no later step would find the new file, so it is removed
    // again.
    if (Result<void> set = atts.SetAttachmentPlaintextFilePath(row.Id, *path); !set) {
      ::unlink(path->c_str());
      return Failure(set.error().Wrap("SetAttachmentPlaintextFilePath"));
    }
    // The call above changed the store, not this copy, and the rest of the step reads the copy.
    row.Plaintext_file_path = *path;
    quorlog::Logf("debug: %s: %s set PlaintextFilePath to %s", w,
                  quorlog::ID2String(row.Id).c_str(), path->c_str());
  }

  // Zero bytes can't be expressed as a range, since c1 would become -1, and the progress
  // percentage would divide by zero.
  if (row.Ciphertext_length == 0) {
    if (Result<void> e = emptyFileDownload(be, row); !e) {
      return Failure(e.error().Wrap("emptyFileDownload"));
    }
    return Failure(alreadyDownloaded);
  }

  Result<int64_t> size = PlaintextFileSize(row.Plaintext_file_path);
  if (!size) return Failure(size.error());
  // A file that holds every section needs no request: check it and finish.
  {
    bool complete = false;
    Result<int64_t> want = quorattach::ComputePlaintextSize(0, row.Ciphertext_length);
    if (!want) return Failure(want.error());
    // This happens when an earlier run stored the last section but ended before the row was
    // marked.
    if (*size >= *want) {
      std::optional<Error> fin = FinishWhenComplete(ctx, row, &complete);
      if (fin) return Failure(*fin);
    }
  }
  // Drops a partly written section from the count. With plaintext sections of P bytes and sealed
  // ones of S, a file of 2P + 10 bytes gives p0 = 2P and c0 = 2S, so the third section is fetched
  // again.
  const int64_t p0 = *size - *size % quorattach::kPlaintextSectionSize;
  const int64_t c0 = p0 / quorattach::kPlaintextSectionSize * kSealedSectionSize;
  // The range's last byte, included in it, hence the two subtractions of 1. Near the end the
  // attachment's length limits it instead of the chunk size.
  const int64_t c1 = std::min(c0 + kDownloadChunkSize - 1, row.Ciphertext_length - 1);

  {
    // No waiter means there is nothing to wait for. Otherwise a value received is an error that
    // ends the row, halt ends the step, and a closed channel lets it go on.
    auto waiter = ctx.session->WaitForSession();
    if (waiter) {
      Received<Error> got = waiter->ReceiveOrWake({ctx.halt});
      if (got.woke == Woke::kSignal) {
        quorlog::Logf("debug: %s: haltChan closed", w);
        return Failure(quorapperr::Halting);
      }
      if (got.woke == Woke::kValue) {
        return Failure(Error::New(Sprintf("WaitForSession sent %s", got.value->Text().c_str())));
      }
    }
  }
  // The second stop token is an empty one and never fires, so halt is the only stop signal passed
  // in.
  if (Result<void> auth = ctx.session->Authenticate(ctx.halt, std::stop_token()); !auth) {
    if (ctx.halt.stop_requested()) return Failure(quorapperr::Halting);
    quorlog::Logf("error: %s: %s: retry in %s", w, auth.error().Text().c_str(),
                  quortime::DurationString(kSessionRetryDelay).c_str());
    return Delay(kSessionRetryDelay);
  }
  // Can be empty even after Authenticate succeeded, so it is checked and the step is tried again
  // later.
  std::optional<util::SecretBytes> token = ctx.session->GetSessionToken();
  if (!token) {
    quorlog::Logf("warning: %s: no session available; waiting %s", w,
                  quortime::DurationString(kSessionRetryDelay).c_str());
    return Delay(kSessionRetryDelay);
  }

  // Depends on the offset alone, so a first range that has to be retried sends the start notice
  // again.
  if (c0 == 0) {
    ctx.notify(DownloadNotice{kNoticeDownloadStart, row.Id, 0, std::nullopt});
  } else {
    // Measures the end of the range about to be requested, not what is stored. With a length of
    // 1000 and c1 = 499 it gives 49; as c1 is at most 999 there, it never reaches 100.
    ctx.notify(DownloadNotice{kNoticeDownloadProgress, row.Id,
                              static_cast<int>(c1 * 100 / row.Ciphertext_length), std::nullopt});
  }

  Result<apptypes::HTTPResponse> resp =
      DownloadAttachment(ctx.halt, *token, row.Id, (*org)->Id, (*org)->Server_hint, (*channel)->Id,
                         (*channel)->Server_hint, (*message)->Id, (*message)->Server_hint, c0, c1,
                         static_cast<size_t>(row.Ciphertext_length));
  if (!resp) {
    if (resp.error().Is(quorapperr::Halting)) return Failure(quorapperr::Halting);
    if (resp.error().Is(quorapperr::NetworkError)) {
      quorlog::Logf("debug: %s: network error; retry in %s", w,
                    quortime::DurationString(kDefaultRetryDelay).c_str());
      return Delay(kDefaultRetryDelay);
    }
    return Failure(Error::New(
        Sprintf("%s: quorapphttp.DownloadAttachment failed: %s", w, resp.error().Text().c_str())));
  }
  quorlog::Logf("debug: %s: http status (%d) %s: headers %s", w, resp->StatusCode,
                resp->Status.c_str(), resp->String().c_str());
  StepResult out = HandleReply(ctx, *resp, row);
  // The body is streamed, and several statuses leave it unread, so it is closed here for every
  // outcome, after HandleReply has finished with it.
  if (resp->Body) (void)resp->Body->Close();
  return out;
}

}  // namespace quor::download
