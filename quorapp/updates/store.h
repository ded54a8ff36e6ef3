#pragma once

// Unpacking a verified update archive into the updates directory.
//
//   <data dir>/kes_update<random>/     the temporary directory of one unpacking (0700)
//   <data dir>/updates/<micros>/       a stored update (the layout of kesupdate)
//   <data dir>/updates/<micros>.offer.json   the offer it was downloaded for (0600)
//
// An update enters the updates directory only by one rename of a complete, verified
// directory, under a process-wide lock that also checks that it is newer than every
// update there.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quor::updates {

class TarReader;

// The server's offer (the reply of the update check).
struct ClientUpdateData {
  std::string Version;
  std::string URL;
  std::string Signature;  // standard base64 of a detached signature
};

// Creates or truncates `path` (no link is followed: the last element is opened with
// O_NOFOLLOW below the directory `dir_fd`) write-only with `mode`, and copies the entry's
// data from `reader` into it. The file is closed on every way out. Errors: the creation
// or copy error as the system or the reader gives it.
Result<void> createRegularFile(int dir_fd, const std::string& name, TarReader& reader,
                               uint32_t mode);

// Unpacks the gzip-compressed tar `archive` into the existing directory `target`.
// Allowed entries: regular files ("0", NUL), symbolic links ("2"), directories ("5"); pax,
// long-name and long-link records supply the next entry's fields. Every other type fails
// with "error: unsupported tar type flag: '<c>'" (an unprintable byte escaped as \xNN).
// Names: absolute names and names with a ".." element are refused, naming the entry.
// Nothing is written through a link: every directory below `target` on an entry's way
// must be a real directory (made by an earlier entry), and files are opened O_NOFOLLOW.
// Links: an absolute link or one whose target leaves `target` lexically is refused; after
// the last entry every link is resolved through the tree and must stay inside.
// Modes are masked with 0755; directories keep owner rwx. File-system failures are
// returned as they come. What was written stays for the caller to remove.
Result<void> unGzipTar(BytesView archive, const std::string& target);

// What storeUpdate did.
struct Stored {
  std::string path;       // the update's directory in the updates directory
  bool already = false;   // an update of the same version was there: nothing was moved
};

// Unpacks `archive` into a fresh "kes_update<random>" directory of `data_dir` (removed on
// every way out), checks it with kesupdate::CheckValidUpdate, and, under the process-wide
// lock of the updates directory, moves it to `updates_dir`/<microseconds since the epoch>
// when its version is newer than the newest update there; the same version ends with
// `already` set and nothing moved; a lower one fails with
// "update <version> is not newer than <newest>". When `offer` is given, its record is
// written beside the moved update as "<name>.offer.json" (0600).
// Errors: "creating the temporary directory failed: ...", "unGzipTar failed: ...",
// "kesupdate.CheckValidUpdate failed: ...", "renaming <tmp> to <target> failed: ...".
Result<Stored> storeUpdate(const std::string& data_dir, const std::string& updates_dir,
                           BytesView archive, const ClientUpdateData* offer = nullptr);

// The offer recorded beside the update directory `update_dir`, if any can be read.
std::optional<ClientUpdateData> ReadOfferRecord(const std::string& update_dir);

// Removes the "kes_update<digits>" directories of `data_dir` not modified within `age`
// (real directories only: links and files of that name stay). Returns how many went.
// Failures are logged and passed over.
int RemoveStaleUpdateDirs(const std::string& data_dir, std::chrono::seconds age);

}  // namespace quor::updates
