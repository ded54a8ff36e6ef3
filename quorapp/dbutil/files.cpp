/*
 * Builds database paths and names from configuration and identifiers, and claims new account
 * storage names on disk. A claim turns random bytes into hex, obtains the path, which creates the
 * directory on the way, and then creates the file exclusively, so the file itself is the
 * reservation. ChannelOfSchemaName reverses ChannelSchemaName for the same storage name. The one
 * value remembered between calls is each thread's last channel schema name.
 */
#include "quorapp/dbutil/dbutil.h"
#include "quorlib/config/config.h"
#include "quorlib/util/idtext.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quor::dbutil {

namespace {

constexpr int kStorageNameTries = 10;

// Creates `dir` and its missing parents with owner-only permissions. Existing directories
// are left as they are.
bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = dir.find_last_of('/');
  // With neither directory present, "/a/b" first makes "/a". A slash at position 0 has just the
  // root before it, so the recursion stops there.
  if (slash != std::string::npos && slash > 0) {
    if (!MakeDirs(dir.substr(0, slash))) return false;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // Another process may make the directory between the stat and the mkdir; that counts as success
  // if a directory is what now stands there.
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> FindOneStorageName() {
  if (sodium_init() < 0) return Fail("Error generating random key: libsodium unavailable");
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  std::string name = util::HexLower(BytesView(reinterpret_cast<const char*>(raw), sizeof raw));
  QUOR_TRY_ASSIGN_WRAP(std::string path, "databaseFilePath",
                       DatabaseFilePath(AccountDatabaseFileName(name)));
  // The name is reserved by the file's existence; the database is built in it later.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // O_EXCL makes an already taken name fail here, and FindStorageName then draws another.
  if (fd < 0) return Failf("OpenFile failed: open %s: %s", path.c_str(), std::strerror(errno));
  if (::close(fd) != 0) return Failf("Close failed: %s", std::strerror(errno));
  return name;
}

}  // namespace

Result<std::string> DatabaseFilePath(std::string_view name) {
  std::string dir = config::MustGet("QuorLocalDatabaseDir");
  if (dir.empty()) return Fail("no QuorLocalDatabaseDir specified");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!MakeDirs(dir)) return Failf("unable to create %s", dir.c_str());
  return dir + "/" + std::string(name);
}

std::string AccountDatabaseFileName(std::string_view storage_name) {
  return "account_" + std::string(storage_name) + ".sqlite";
}

std::string ChannelSchemaName(std::string_view storage_name, BytesView channel_id) {
  // A store asks for the same few names over and over (every row of a channel names its
  // table): each thread keeps its last answer.
  thread_local std::string lastStorage, lastChannel, lastName;
  // All three strings start empty, so without the lastName test a first call with empty arguments
  // would return an empty name.
  if (channel_id == lastChannel && storage_name == lastStorage && !lastName.empty())
    return lastName;
  std::string name = "channel_" + std::string(storage_name) + "_" + util::HexLower(channel_id);
  lastStorage.assign(storage_name);
  lastChannel.assign(channel_id);
  lastName = name;
  return name;
}

std::optional<Bytes> ChannelOfSchemaName(std::string_view storage_name, std::string_view schema) {
  const std::string prefix = "channel_" + std::string(storage_name) + "_";
  if (!schema.starts_with(prefix)) return std::nullopt;
  auto id = util::FromHex(schema.substr(prefix.size()));
  if (!id || id->empty()) return std::nullopt;
  return std::move(*id);
}

Result<std::string> FindStorageName() {
  for (int i = 0; i < kStorageNameTries; ++i) {
    Result<std::string> name = FindOneStorageName();
    // Any failure uses up a try, a directory that cannot be made as much as a taken name, and its
    // text is dropped.
    if (name) return name;
  }
  return Fail("Couldn't find unused storage name");
}

}  // namespace quor::dbutil
