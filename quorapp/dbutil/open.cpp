/*
 * Opens databases and brings their schema up to date before anyone uses them. Account files and
 * in-memory databases share one path, open then upgrade, and the caller receives the live
 * connection. A channel file is instead upgraded on a temporary connection, has its full-text rows
 * checked, and is closed again, leaving only the result.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "quorapp/dbutil/dbutil.h"
#include "quorlib/quorlog/log.h"

namespace quor::dbutil {

namespace {

Result<std::unique_ptr<Conn>> OpenAndUpgrade(const std::string& source,
                                             const std::vector<SchemaUpgrade>& upgrades,
                                             std::string_view schema_name,
                                             std::string_view schema_file) {
  Result<std::unique_ptr<Conn>> conn = OpenQuorConnection(source);
  if (!conn) {
    return Fail(conn.error().WithText(
        Sprintf("unable to open database %s: %s", source.c_str(), conn.error().c_str())));
  }
  SchemaUpgrader upgrader{upgrades, std::string(schema_name), std::string(schema_file)};
  // On failure the connection is destroyed with this return, so a caller never holds one whose
  // upgrade did not finish.
  if (Result<void> r = upgrader.Upgrade(**conn); !r) {
    return Fail(r.error().WithText(Sprintf("unable to upgrade schema: %s", r.error().c_str())));
  }
  return conn;
}

}  // namespace

Result<std::unique_ptr<Conn>> OpenDatabaseConnection(std::string_view name,
                                                     const std::vector<SchemaUpgrade>& upgrades,
                                                     std::string_view schema_name,
                                                     std::string_view schema_file) {
  QUOR_TRY_ASSIGN_WRAP(std::string path, "databaseFilePath", DatabaseFilePath(name));
  struct stat st;
  // A missing file passes, because the open creates it; any other stat error, such as a denied
  // directory, is reported with its path.
  if (::stat(path.c_str(), &st) != 0 && errno != ENOENT) {
    return Failf("unable to access %s: %s", path.c_str(), std::strerror(errno));
  }
  return OpenAndUpgrade(path, upgrades, schema_name, schema_file);
}

Result<std::unique_ptr<Conn>> OpenInMemoryDatabaseConnection(
    const std::vector<SchemaUpgrade>& upgrades, std::string_view schema_name,
    std::string_view schema_file) {
  // The name skips the directory and file handling, and every call gets a separate database that
  // vanishes with its connection.
  return OpenAndUpgrade(":memory:", upgrades, schema_name, schema_file);
}

Result<void> UpgradeChannelDb(const std::string& path) {
  Result<std::unique_ptr<Conn>> conn = OpenQuorConnection(path);
  if (!conn) {
    return Fail(conn.error().WithText(
        Sprintf("unable to open %s: %s", path.c_str(), conn.error().c_str())));
  }
  SchemaUpgrader upgrader{PerLocAcctChanUpgrades(), "", std::string(kChannelSchemaFile)};
  // The result is kept rather than returned at once, so that the rollback check and the close
  // below also run after a failure.
  Result<void> result = upgrader.Upgrade(**conn);
  if (result) {
    // Runs only after a successful upgrade, since it works on the tables of the current channel
    // schema.
    auto aligned = AlignChannelFullText(**conn);
    if (!aligned) {
      result = Fail(aligned.error().Wrap("AlignChannelFullText"));
    } else if (*aligned) {
      quorlog::Logf("info: %s: full-text rows realigned with their messages", path.c_str());
    }
  }
  if (!(*conn)->Autocommit()) {
    // Not reached by the upgrader, which ends its own transactions; kept as a guard so a
    // connection is never closed with a transaction open.
    if (Result<ExecResult> r = (*conn)->Exec("ROLLBACK"); !r) {
      quorlog::Logf("warning: upgradeChannelDb %s failed: %s", "ROLLBACK", r.error().c_str());
    }
  }
  conn->reset();
  return result;
}

}  // namespace quor::dbutil
