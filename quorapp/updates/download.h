#pragma once

// Downloading an offered update: the fetch with its size cap, the signature check over
// the bytes in memory, and the store.

#include "quorapp/updates/store.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <chrono>
#include <cstddef>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace quor::updates {

// The settings of one update check task, fixed at its set-up.
struct AutoUpdatesConfig {
  std::string DataDirectory;     // QuorLocalDatabaseDir; temporary directories go here
  std::string UpdatesDirectory;  // DataDirectory joined with "updates"
  std::chrono::seconds UpdateCheckInterval{900};
  std::string CurrentVersion;
  Bytes SignPublicKey;
  std::string ReleaseChannel = "stable";
};

// The largest archive accepted: 512 MiB (SetMaxArchiveBytesForTest changes it).
size_t MaxArchiveBytes();
void SetMaxArchiveBytesForTest(size_t max);

// An archive read into memory behind room for the signing context, so that the
// signature is checked over the bytes where they lie.
class ArchiveBytes {
 public:
  ArchiveBytes();
  // The archive as downloaded.
  BytesView Archive() const;
  // Appends downloaded bytes.
  void Append(const char* data, size_t n) { laid_out_.append(data, n); }
  void Reserve(size_t n);
  size_t size() const;
  // The room and the archive, for the in-place signature check.
  std::span<char> LaidOut() { return laid_out_; }

 private:
  Bytes laid_out_;
};

// Checks the standard base64 `signature` (a detached signature under the update-build
// context) of `archive` with the 32-byte `public_key`. Errors: "decoding the signature
// failed: <cause>" and those of SignVerifyDetached. Overwrites the archive's room.
Result<void> verifyFileBytes(BytesView public_key, ArchiveBytes& archive,
                             std::string_view signature);

// Fetches `offer.URL` (http or https only, checked before anything is sent; no redirect
// is followed; `halt` cancels the request in flight), verifies it and stores it with
// storeUpdate, recording the offer beside it. Errors: "quorapphttp.NewHTTPClient failed:
// ...", "fetching <url> failed: ..." (the address, transport failures included; a halt
// gives an error that Is(quorapperr::Halting)), "fetching <url> failed: status <code>",
// "update archive of <n> bytes is larger than <max> bytes", "reading the body failed:
// ...", "verifyFileBytes failed: ...", "storeUpdate failed: ...". Logs
// "update has been downloaded successfully: <dir>" when an update was moved in.
Result<Stored> downloadNewUpdate(const AutoUpdatesConfig& config,
                                         const ClientUpdateData& offer,
                                         std::stop_token halt = {});

// True for an error of downloadNewUpdate that a later attempt may not repeat: making the
// client, the transport (a cut body included), a status other than 200, a halt. Errors
// about the bytes fetched (size, signature, unpacking, version) are final for that offer.
bool IsRetryableDownloadError(const Error& err);

}  // namespace quor::updates
