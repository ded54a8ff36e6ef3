#pragma once

// The attachment directory (QuorLocalAttachmentDir) of the attachment operations.

#include "quorlib/quorerr/error.h"

#include <string>

namespace quor::quorapp {

// The configured directory; "no QuorLocalAttachmentDir specified" when it is empty.
Result<std::string> AttachmentDir();

// Makes `dir` with its missing parents. A directory made here is the owner's only (0700):
// it holds decrypted files. Fails with "mkdir %s: %s".
Result<void> MakeAttachmentDir(const std::string& dir);

}  // namespace quor::quorapp
