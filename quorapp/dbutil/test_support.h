#pragma once

// Test helpers for code that uses the store's databases: a temporary directory set as
// QuorLocalDatabaseDir with the repository's schema files as QuorLocalSchemaDir, and a
// capture of the process log. For tests only; nothing here is linked into the programs.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quorlib/config/config.h"
#include "quorlib/quorlog/log.h"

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

// Points QuorLocalDatabaseDir at `db_dir` and QuorLocalSchemaDir at `schema_dir`.
inline void ConfigureStoreDirs(const std::string& db_dir, const std::string& schema_dir) {
  config::Set("QuorLocalDatabaseDir", "", db_dir);
  config::Set("QuorLocalSchemaDir", "", schema_dir);
}

// Collects the process log's lines (without date prefix and line end) while alive.
class LogCapture : public quorlog::Sink {
 public:
  static std::shared_ptr<LogCapture> Install() {
    auto sink = std::make_shared<LogCapture>();
    quorlog::SetSink(sink);
    return sink;
  }
  static void Uninstall() { quorlog::SetSink(nullptr); }

  void Write(std::string_view line) override {
    // "2026/12/14 13:50:00 " is 20 characters.
    if (line.size() >= 20) line.remove_prefix(20);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The number of lines that contain `text`.
  int Count(std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quor::dbutil::testing
