/*
 * Turns the JSON file of an installation into a SemVer. getBuildVersion reads the file into memory
 * through ReadSmallFile, parses and checks it, joins two members and hands the text to
 * SemVer::Parse. The first step that fails ends the call with its own error text. The path helpers
 * only build names.
 */
#include "quorlib/kesupdate/build_version.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "quorlib/kesupdate/path.h"

namespace quor::kesupdate {
namespace {

// A build-version file is a few hundred bytes; anything far larger is not one.
constexpr off_t kMaxBuildVersionFile = 1 << 20;

Result<std::string> ReadSmallFile(const std::string& path) {
  auto failed = [&](const char* cause) {
    return Failf("reading %s failed: %s", path.c_str(), cause);
  };
  // O_NONBLOCK lets the open of a FIFO without a writer return at once. The checks below use this
  // same descriptor, so what is checked is what gets read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed(std::strerror(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return failed(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return failed("not a regular file");
  if (st.st_size > kMaxBuildVersionFile) return failed("file too large");
  std::string data;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(std::strerror(errno));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    // The size is tested again because the file can grow after fstat, and some special files
    // report size 0 yet have content.
    if (static_cast<off_t>(data.size()) > kMaxBuildVersionFile) return failed("file too large");
  }
}

}  // namespace

std::string getKestivonBinaryPath(std::string_view dir) {
  return JoinPath({dir, "KestivonApp.exe"});
}

std::string getBuildVersionPath(std::string_view dir) {
  return JoinPath({dir, "resources", "app", "build-version.json"});
}

Result<SemVer> getBuildVersion(const std::string& path) {
  QUOR_TRY_ASSIGN(std::string text, ReadSmallFile(path));

  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("decoding JSON failed: not valid JSON");
  if (!doc.is_object()) return Failf("decoding JSON failed: a %s, not an object", doc.type_name());
  // This must come before the lookups below, because get_ref throws when the member is not a
  // string. A wrong type is therefore reported before a missing member.
  for (const auto& [name, value] : doc.items()) {
    if (!value.is_string()) {
      return Failf("decoding JSON failed: member \"%s\" is a %s, not a string", name.c_str(),
                   value.type_name());
    }
  }
  auto version = doc.find("version");
  if (version == doc.end()) return Fail("no version available");
  auto build = doc.find("build");
  if (build == doc.end()) return Fail("no build available");

  // Version 1.4.2 and build 311 give 1.4.2-311, so the build becomes the pre-release part and
  // counts in comparisons.
  std::string combined =
      version->get_ref<const std::string&>() + "-" + build->get_ref<const std::string&>();
  auto parsed = SemVer::Parse(combined);
  if (!parsed) {
    return Fail(parsed.error().Wrap(Sprintf("parsing semantic version \"%s\"", combined.c_str())));
  }
  return *parsed;
}

}  // namespace quor::kesupdate
