#pragma once

// The attachment directory (QuorLocalAttachmentDir) of the attachment operations.

#include "quorlib/quorerr/error.h"

#include <string>

namespace quor::client_backend {
class ClientBackend;
}

namespace quor::quorapp {

// The configured directory; "no QuorLocalAttachmentDir specified" when it is empty.
Result<std::string> AttachmentDir();

// Makes `dir` with its missing parents. A directory made here is the owner's only (0700):
// it holds decrypted files. Fails with "mkdir %s: %s".
Result<void> MakeAttachmentDir(const std::string& dir);

// A file written into the attachment directory for the registration of a new attachment
// (NewAttachmentBytes), which is its plaintext once an attachment row names it. Its holder
// decides its fate once the registration can store no more: Keep when the registration's
// row is committed, Settle otherwise. A holder dropped undecided removes the file (nothing
// can name it yet: the registration never ran). Move-only; one task uses it.
class PendingAttachmentFile {
 public:
  PendingAttachmentFile() = default;  // holds no file
  explicit PendingAttachmentFile(std::string path) : path_(std::move(path)) {}
  ~PendingAttachmentFile();
  PendingAttachmentFile(PendingAttachmentFile&& other) noexcept;
  PendingAttachmentFile& operator=(PendingAttachmentFile&& other) noexcept;
  PendingAttachmentFile(const PendingAttachmentFile&) = delete;
  PendingAttachmentFile& operator=(const PendingAttachmentFile&) = delete;

  // Lets go of the file, which stays.
  void Keep() { path_.clear(); }
  // Removes the file unless an attachment row of `store` names it (a failed check keeps it
  // too), and lets go of it. Called by the task that stored the registration's rows once
  // its write has closed, or by any task before a write could start.
  void Settle(client_backend::ClientBackend& store);

 private:
  std::string path_;  // empty: none held
};

}  // namespace quor::quorapp
