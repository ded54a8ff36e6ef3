#pragma once

// Test helpers that lay out installation and update directories on disk: a temporary
// directory removed with its content, files with a given mode (parents created), the
// build-version file and the program of a directory, and directory times.
// For tests and benchmarks only.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace quor::testing {

// A fresh directory under the system's temporary directory (mode 0755, so that the
// ownership checks of the launcher accept it), removed with its content.
class UpdateTree {
 public:
  UpdateTree() {
    std::string templ = (std::filesystem::temp_directory_path() / "quor-kesupdate-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) {
      path_ = templ;
      ::chmod(path_.c_str(), 0755);
    }
  }
  ~UpdateTree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  UpdateTree(const UpdateTree&) = delete;
  UpdateTree& operator=(const UpdateTree&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Creates `dir` and its missing parents, each with mode 0755 whatever the umask.
inline void MakeDirs(const std::string& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty() && !std::filesystem::exists(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  std::filesystem::create_directories(dir);
  for (const auto& p : missing) ::chmod(p.c_str(), 0755);
}

// Writes `content` to `path` with `mode`, creating the parent directories.
inline void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  MakeDirs(std::filesystem::path(path).parent_path().string());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), mode);
}

// Writes `json` as the build-version file of installation or update directory `dir`.
inline void WriteBuildVersionFile(const std::string& dir, std::string_view json) {
  WriteFile(dir + "/resources/app/build-version.json", json);
}

// Writes a build-version file with the given version and build.
inline void WriteVersion(const std::string& dir, std::string_view version, std::string_view build) {
  WriteBuildVersionFile(dir, "{\"version\": \"" + std::string(version) + "\", \"build\": \"" +
                                 std::string(build) + "\", \"commit\": \"0badc0de\"}");
}

// Writes the program of `dir` ("KestivonApp.exe") with `content` and `mode`.
inline void WriteProgram(const std::string& dir, std::string_view content, mode_t mode = 0755) {
  WriteFile(dir + "/KestivonApp.exe", content, mode);
}

// Sets the modification time of `path` to `seconds` after the epoch.
inline bool SetModTime(const std::string& path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace quor::testing
