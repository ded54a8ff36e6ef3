#pragma once

// The store's files on disk and what happens to a database before the store uses it:
// connection settings, file naming, the reservation of account storage names, opening,
// and schema installation and numbered upgrades.
//
// Files lie directly in the directory of the configuration key "QuorLocalDatabaseDir";
// schema files are read from "QuorLocalSchemaDir". Directories are created with owner-only
// permissions (0700) and database files 0600: they hold decrypted messages.

#include "quorapp/dbutil/sqlite.h"
#include "quorlib/quorerr/error.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::dbutil {

// The placeholder that may stand before a table, view, trigger or index name in upgrade
// scripts and connection pragmas.
inline constexpr std::string_view kSchemaPlaceholder = "/*{{.Schema}}*/";

// `sql` with every placeholder replaced by `prefix` ("name." or empty).
std::string ReplaceSchemaPlaceholder(std::string_view sql, std::string_view prefix);

// Sets the journal and synchronous modes of the main database (empty `schema_name`) or of
// the attached schema `schema_name` on the connection behind `runner`. The environment
// variable QUORAPP_SKIP_FSYNC is read at every call: exactly "1" gives synchronous off and
// journal off; anything else write-ahead log and synchronous extra. The first failing
// pragma is the result.
Result<void> SetConnMode(QueryExecuter& runner, std::string_view schema_name);

// Opens `path` as a store connection: Conn::Open, then "PRAGMA foreign_keys = ON" and
// SetConnMode for the main database. A failure of either fails the open. (The "sqlite3_quor"
// driver with its connect hook; Conn::Open alone is the plain "sqlite3" driver.)
Result<std::unique_ptr<Conn>> OpenQuorConnection(const std::string& path);

// The full path of `name` in QuorLocalDatabaseDir, creating the directory (0700) with its
// missing parents. An unset key ends the process; an empty one fails.
Result<std::string> DatabaseFilePath(std::string_view name);

// The account database file name of a storage name: "account_<name>.sqlite".
std::string AccountDatabaseFileName(std::string_view storage_name);
// The channel schema name: "channel_<storage name>_<lower-case hex of channel id>".
std::string ChannelSchemaName(std::string_view storage_name, BytesView channel_id);
// The channel id a channel schema name of `storage_name` names; none for another name.
std::optional<Bytes> ChannelOfSchemaName(std::string_view storage_name, std::string_view schema);

// Reserves a new account storage name (32 lower-case hex characters) by creating its
// empty account database file exclusively (0600). Up to 10 tries; then
// "Couldn't find unused storage name".
Result<std::string> FindStorageName();

// One numbered upgrade: a script of one or more statements with schema placeholders.
struct SchemaUpgrade {
  std::string Name;
  std::string SQL;
  // Empty, or an idempotent script that brings a database past this upgrade to what the
  // upgrade makes now, when an earlier version of the upgrade made less: run at every
  // upgrade of a database that was not new, so that no new upgrade number is needed.
  std::string Repair = {};
};

// The six upgrades of an account database, in order.
const std::vector<SchemaUpgrade>& PerLocAcctUpgrades();
// The three upgrades of a channel database, in order.
const std::vector<SchemaUpgrade>& PerLocAcctChanUpgrades();

// The account and channel schema files of QuorLocalSchemaDir.
inline constexpr std::string_view kAccountSchemaFile = "per_local_account.sql";
inline constexpr std::string_view kChannelSchemaFile = "per_local_account_and_channel.sql";

// Installs or upgrades one database. Upgrade n is Upgrades[n-1]; SchemaName is the prefix
// used for the placeholder (empty for every database of this system); SchemaFile the file
// name of the current schema ("base_" + SchemaFile is the schema before upgrade 1).
struct SchemaUpgrader {
  std::vector<SchemaUpgrade> Upgrades;
  std::string SchemaName;
  std::string SchemaFile;

  // An empty database gets the current schema; a database without db_upgrade the base
  // schema and then every upgrade (only a missing table counts: any other failure to read
  // db_upgrade, a busy database or a table without its row, fails the upgrade with
  // "%s: select applied from db_upgrade failed: %s" and runs nothing); otherwise the upgrades after the applied count run, each
  // in its own transaction with its new count, retried while SQLite reports the table
  // locked. Then, for a database that was not empty, the Repair scripts of the upgrades run,
  // in order ("%s: repair of %s failed: %s" with the label and the upgrade's name). Every statement given to `executer` must reach the same connection, which the
  // caller uses alone for the duration.
  Result<void> Upgrade(QueryExecuter& executer) const;
};

// Runs `step` up to 50 times while it fails with SQLite's primary result code 6 (locked),
// logging "retryIfTableLocked: retrying because of <error>" and waiting 20 ms between runs.
// Success or any other error ends the loop; after the 50th locked failure that is the
// result.
Result<void> RetryIfTableLocked(const std::function<Result<void>()>& step);

// Opens the database file `name` of QuorLocalDatabaseDir with OpenQuorConnection and brings
// its schema up to date with SchemaUpgrader{upgrades, schema_name, schema_file}.
// Failures: "databaseFilePath failed: ...", "unable to access <path>: ...", the open's
// error with the data source, "unable to upgrade schema: ...".
Result<std::unique_ptr<Conn>> OpenDatabaseConnection(std::string_view name,
                                                     const std::vector<SchemaUpgrade>& upgrades,
                                                     std::string_view schema_name,
                                                     std::string_view schema_file);

// The same on a private in-memory database: the schema exists only on the returned
// connection.
Result<std::unique_ptr<Conn>> OpenInMemoryDatabaseConnection(
    const std::vector<SchemaUpgrade>& upgrades, std::string_view schema_name,
    std::string_view schema_file);

// Gives every full-text row of the channel database behind `executer` (its main schema) the
// rowid of its message, as channel upgrade 1 does, when some row does not have it: true
// when it realigned. A database past that upgrade but written otherwise would lose text of
// the wrong messages to retention, which deletes full-text rows by rowid. The realignment
// is one transaction; a failure leaves the rows as they were.
Result<bool> AlignChannelFullText(QueryExecuter& executer);

// Opens the channel database file `path` on a connection of its own (OpenQuorConnection),
// brings it to the current channel schema (PerLocAcctChanUpgrades, kChannelSchemaFile),
// checks the alignment of its full-text rows (AlignChannelFullText, logged when it
// realigned; failure: "AlignChannelFullText failed: %s") and closes it. The store calls it
// when it first attaches a channel database in a process. A missing file is created with
// the current channel schema. Failures to end and close the connection are only logged.
Result<void> UpgradeChannelDb(const std::string& path);

}  // namespace quor::dbutil
