#pragma once

// Test helpers for code that uses the store's databases: a temporary directory set as
// QuorLocalDatabaseDir with the repository's schema files as QuorLocalSchemaDir, and a
// capture of the process log. For tests only; nothing here is linked into the programs.

#include "quorlib/config/config.h"
#include "quorlib/quorlog/log.h"
#include "testing/log_capture.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quor::dbutil::testing {

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "quor-store-XXXXXX").string();
    path_ = ::mkdtemp(templ.data()) != nullptr ? templ : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Points QuorLocalDatabaseDir at `db_dir`, QuorLocalSchemaDir at `schema_dir` and
// QuorLocalAttachmentDir at "attachments" below `db_dir` (made when an account starts).
inline void ConfigureStoreDirs(const std::string& db_dir, const std::string& schema_dir) {
  config::Set("QuorLocalDatabaseDir", "", db_dir);
  config::Set("QuorLocalSchemaDir", "", schema_dir);
  config::Set("QuorLocalAttachmentDir", "", db_dir + "/attachments");
}

// Collects the process log's lines (without date prefix and line end) while installed.
// Lines, Count (lines containing a text) and Clear come from the shared capture sink.
class LogCapture : public quor::testing::CaptureSink {
 public:
  LogCapture() : CaptureSink(Form::kBody) {}
  // Directs the process log to a fresh capture until Uninstall.
  static std::shared_ptr<LogCapture> Install() {
    auto sink = std::make_shared<LogCapture>();
    quorlog::SetSink(sink);
    return sink;
  }
  // Directs the process log back to standard error.
  static void Uninstall() { quorlog::SetSink(nullptr); }
};

}  // namespace quor::dbutil::testing
