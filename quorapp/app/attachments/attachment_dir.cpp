/*
 * Reads and creates the configured attachment directory, and ties a file written there to a holder
 * that deletes it unless it is let go. A non-empty path_ means the holder still owes that
 * decision, so moving empties the source and two holders never delete one file. Removal failures
 * are only logged.
 */
#include "quorapp/app/attachments/attachment_dir.h"

#include "quorapp/client_backend/client_backend.h"
#include "quorlib/config/config.h"
#include "quorlib/quorlog/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace quor::quorapp {

Result<std::string> AttachmentDir() {
  std::string dir = config::Get("QuorLocalAttachmentDir").value_or("");
  if (dir.empty()) return Fail("no QuorLocalAttachmentDir specified");
  return dir;
}

Result<void> MakeAttachmentDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // An existing directory keeps its mode; an error here is dropped, as create_directories sets ec
  // afresh.
  if (fs::is_directory(dir, ec)) return {};
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Failf("mkdir %s: %s", dir.c_str(), ec.message().c_str());
  return {};
}

namespace {

void RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    quorlog::Logf("error: NewAttachmentBytes: removing %s failed: %s", path.c_str(),
                  std::strerror(errno));
  }
}

}  // namespace

PendingAttachmentFile::~PendingAttachmentFile() {
  if (!path_.empty()) RemoveFile(path_);
}

PendingAttachmentFile::PendingAttachmentFile(PendingAttachmentFile&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

PendingAttachmentFile& PendingAttachmentFile::operator=(PendingAttachmentFile&& other) noexcept {
  // Without this check a self-move would delete the file it holds.
  if (this != &other) {
    if (!path_.empty()) RemoveFile(path_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void PendingAttachmentFile::Settle(client_backend::ClientBackend& store) {
  if (path_.empty()) return;
  // Emptied first, so the destructor does nothing whichever branch follows.
  const std::string path = std::exchange(path_, {});
  auto rows = store.EnumerateRowsAs<client_backend::AttachmentRow>(
      "where plaintext_file_path = ?", {client_backend::OwnedArg::Text(path)});
  // A failed query counts as a match: a stray file is better than a row whose file is gone.
  if (!rows || !rows->empty()) {
    quorlog::Logf("debug: NewAttachmentBytes: %s kept for its attachment row", path.c_str());
    return;
  }
  RemoveFile(path);
}

}  // namespace quor::quorapp
