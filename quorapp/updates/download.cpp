/*
 * Fetches an offered update archive over HTTP into memory, checks its signature there and passes
 * the bytes on to storeUpdate. downloadNewUpdate runs these steps in order, and a failure at one
 * keeps the later ones from running. The buffer holds a fixed room ahead of the archive: the
 * signature check works over both, while the store gets only what follows the room. Retryable
 * failures carry a cause that IsRetryableDownloadError looks for.
 */
#include "quorapp/updates/download.h"

#include "quorapp/quorapperr/quorapperr.h"
#include "quorapp/quorapphttp/client.h"
#include "quorapp/quorapphttp/request.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/signkeypair/sign.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/httputil.h"
#include "quorlib/util/idtext.h"

#include <atomic>
#include <memory>

namespace quor::updates {
namespace {

constexpr size_t kDefaultMaxArchive = size_t{512} << 20;
// The archive starts at this offset in the buffer, so it has to match the room the in-place check
// uses for the same context.
constexpr size_t kRoom = signkeypair::SignRoom(types::UpdateSignatureContext);
constexpr size_t kReadChunk = 256 * 1024;

std::atomic<size_t> max_archive{kDefaultMaxArchive};

// The cause of every failure that a later attempt may not repeat.
const Error& Retryable() {
  static const Error e = Error::New("retryable");
  return e;
}

}  // namespace

size_t MaxArchiveBytes() { return max_archive.load(); }
void SetMaxArchiveBytesForTest(size_t max) { max_archive.store(max); }

// Filling the room at once keeps size() from wrapping below zero and puts the first Append right
// behind it.
ArchiveBytes::ArchiveBytes() : laid_out_(kRoom, '\0') {}
BytesView ArchiveBytes::Archive() const { return BytesView(laid_out_).substr(kRoom); }
void ArchiveBytes::Reserve(size_t n) { laid_out_.reserve(kRoom + n); }
size_t ArchiveBytes::size() const { return laid_out_.size() - kRoom; }

bool IsRetryableDownloadError(const Error& err) {
  return err.Is(Retryable()) || err.Is(quorapphttp::URLError()) || err.Is(quorapperr::Halting);
}

Result<void> verifyFileBytes(BytesView public_key, ArchiveBytes& archive,
                             std::string_view signature) {
  // Bad base64 ends the check before the room is overwritten.
  auto decoded = util::FromBase64Std(signature);
  if (!decoded) return Fail(decoded.error().Wrap("decoding the signature"));
  return signkeypair::SignVerifyDetachedInPlace(public_key, archive.LaidOut(), *decoded,
                                                types::UpdateSignatureContext);
}

Result<Stored> downloadNewUpdate(const AutoUpdatesConfig& config, const ClientUpdateData& offer,
                                 std::stop_token halt) {
  // The address first: nothing is sent for one the client could take as a file or FTP.
  auto request = quorapphttp::NewRequest("GET", offer.URL, nullptr);
  if (!request) return Fail(request.error().Wrapf("fetching %s", offer.URL.c_str()));
  request->Cancel = halt;
  // Read once, so the limits within this call agree even if the setter runs meanwhile.
  const size_t max = MaxArchiveBytes();
  request->MaxBodyBytes = max;
  auto client = quorapphttp::NewHTTPClient("900");
  if (!client) {
    return Fail(Retryable().WithText("quorapphttp.NewHTTPClient failed: " + client.error().Text()));
  }
  auto response = (*client)->Do(std::move(*request));
  if (!response) {
    // A halt also shows up as a failed request, so it is tested before the error is taken for a
    // transport failure.
    if (halt.stop_requested()) return Fail(quorapperr::Halting);
    if (response.error().Is(quorapphttp::BodyTooLarge())) {
      return Failf("update archive of more than %zu bytes is larger than %zu bytes", max, max);
    }
    return Fail(response.error().Wrapf("fetching %s", offer.URL.c_str()));
  }
  // Declared after the response, so it is destroyed first and can still reach the body on every
  // later return.
  struct CloseBody {
    apptypes::HTTPResponse& r;
    ~CloseBody() {
      if (r.Body) (void)r.Body->Close();
    }
  } close_body{*response};
  if (response->StatusCode != 200) {
    return Fail(Retryable().WithText(
        Sprintf("fetching %s failed: status %d", offer.URL.c_str(), response->StatusCode)));
  }
  const auto announced = util::ParseContentLengthHeader(response->Headers);
  // The announced length only allows an early refusal and sizes the reservation; the loop below
  // counts what really arrives. With a cap of 1000, a header of 1001 fails here and 1000 goes on.
  if (announced && *announced > 0 && static_cast<uint64_t>(*announced) > max) {
    return Failf("update archive of %lld bytes is larger than %zu bytes",
                 static_cast<long long>(*announced), max);
  }
  ArchiveBytes bytes;
  if (announced && *announced > 0) bytes.Reserve(static_cast<size_t>(*announced));
  if (response->Body) {
    std::unique_ptr<char[]> buf(new char[kReadChunk]);
    for (;;) {
      auto n = response->Body->Read(buf.get(), kReadChunk);
      if (!n) {
        if (n.error() == util::EndOfStream) break;
        if (halt.stop_requested()) return Fail(quorapperr::Halting);
        return Fail(Retryable().WithText("reading the body failed: " + n.error().Text()));
      }
      // Tested before appending, so the archive never grows past the cap. With a cap of 300000, a
      // first chunk of 262144 fits and a second of 40000 fails at 302144.
      if (bytes.size() + *n > max) {
        return Failf("update archive of more than %zu bytes is larger than %zu bytes", max, max);
      }
      bytes.Append(buf.get(), *n);
    }
  }
  // Must precede storeUpdate, which unpacks the archive to disk.
  QUOR_TRY_WRAP("verifyFileBytes", verifyFileBytes(config.SignPublicKey, bytes, offer.Signature));
  QUOR_TRY_ASSIGN_WRAP(Stored stored, "storeUpdate",
                       storeUpdate(config.DataDirectory, config.UpdatesDirectory, bytes.Archive(),
                                   &offer));
  if (stored.already) {
    quorlog::Logf("debug: downloadNewUpdate: update already present: %s", stored.path.c_str());
  } else {
    quorlog::Logf("update has been downloaded successfully: %s", stored.path.c_str());
  }
  return stored;
}

}  // namespace quor::updates
