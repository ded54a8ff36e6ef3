#include "quorapp/app/attachments/attachment_dir.h"

#include "quorlib/config/config.h"

#include <filesystem>
#include <system_error>

namespace quor::quorapp {

Result<std::string> AttachmentDir() {
  std::string dir = config::Get("QuorLocalAttachmentDir").value_or("");
  if (dir.empty()) return Fail("no QuorLocalAttachmentDir specified");
  return dir;
}

Result<void> MakeAttachmentDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Failf("mkdir %s: %s", dir.c_str(), ec.message().c_str());
  return {};
}

}  // namespace quor::quorapp
