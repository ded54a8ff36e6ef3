/*
 * Brings a database to the current schema, depending on what is found in it. An empty one gets the
 * current schema file and counts as fully upgraded; one with tables but no db_upgrade gets the
 * base file and the count 0. Then the upgrades beyond the stored count run in list order, and
 * after them the repair scripts. Each installation or upgrade commits together with its new count,
 * so a failure leaves the state of the last finished step. An upgrade's number is its position in
 * the list, so new ones can only be added at the end.
 */
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "quorapp/dbutil/dbutil.h"
#include "quorlib/config/config.h"
#include "quorlib/quorlog/log.h"

namespace quor::dbutil {

namespace {

constexpr const char* kLabel = "SchemaUpgrader";
// The first run is included: 50 runs have 49 waits of 20 ms between them, so a lasting lock is
// reported after about 980 ms of waiting.
constexpr int kLockedTries = 50;
constexpr auto kLockedWait = std::chrono::milliseconds(20);

Result<std::string> LoadSchemaFromFile(std::string_view name) {
  std::string dir = config::MustGet("QuorLocalSchemaDir");
  // Without this check "cur.sql" would be looked for as "/cur.sql".
  if (dir.empty()) return Fail("no QuorLocalSchemaDir specified");
  std::string path = dir + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open %s: %s", path.c_str(), std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Failf("error reading %s: %s", path.c_str(), std::strerror(errno));
  in.close();
  if (in.fail() && !in.eof()) return Failf("error closing %s: %s", path.c_str(), std::strerror(errno));
  return text.str();
}

// Ends the transaction that BEGIN opened: COMMIT after success, else ROLLBACK, which is
// skipped when SQLite has already rolled the transaction back after the failure. `body`
// is the result of the work inside the transaction.
Result<void> EndTransaction(QueryExecuter& executer, Result<void> body) {
  const char* stmt = body ? "COMMIT" : "ROLLBACK";
  if (!body) {
    // Only a Conn can tell its transaction state. With another executer, such as a wrapper around
    // a connection, the ROLLBACK is sent in any case.
    auto* conn = dynamic_cast<Conn*>(&executer);
    // A ROLLBACK without an open transaction fails, and its error would hide the one that caused
    // all this.
    if (conn != nullptr && conn->Autocommit()) return body;
  }
  Result<ExecResult> end = executer.Exec(stmt);
  // A COMMIT that fails makes the step fail, although its work succeeded.
  if (!end) return Fail(end.error().WithText(Sprintf("%s %s", stmt, end.error().c_str())));
  return body;
}

}  // namespace

// SQLITE_LOCKED is a conflict inside the same connection or shared cache, which SQLite's busy
// timeout does not wait for; any other failure returns at once. The step is repeated from its
// start, so it must leave nothing half done, which RunUpgrade ensures by its rollback.
Result<void> RetryIfTableLocked(const std::function<Result<void>()>& step) {
  Result<void> result = step();
  for (int run = 1; run < kLockedTries && !result && IsSqliteCode(result.error(), SQLITE_LOCKED);
       ++run) {
    quorlog::Logf("retryIfTableLocked: retrying because of %s", result.error().c_str());
    std::this_thread::sleep_for(kLockedWait);
    result = step();
  }
  return result;
}

namespace {

// Holds references to the upgrader and the executer, so it must not outlive the Upgrade call that
// makes it. The prefix is either empty or ends in a dot: with "side." the placeholder before ran
// gives "side.ran".
struct UpgradeRun {
  const SchemaUpgrader& u;
  QueryExecuter& executer;
  std::string prefix;

  std::string Replace(std::string_view sql) const { return ReplaceSchemaPlaceholder(sql, prefix); }

  // Whether the schema holds the table `name`; "%s: %s failed: %s" (label, statement, cause).
  Result<bool> HasTable(std::string_view name) {
    std::string stmt =
        Replace("select count(*) from /*{{.Schema}}*/sqlite_master where type = 'table' and name = ?");
    int64_t n = 0;
    if (Result<void> r = executer.QueryRow(stmt, {Text(name)}).Scan({&n}); !r) {
      // Wrapf puts " failed: " and the cause after this text and keeps the cause reachable.
      return Fail(r.error().Wrapf("%s: %s", kLabel, stmt.c_str()));
    }
    return n > 0;
  }

  // With a primary key that has a fixed default, as in the tests' table, each call replaces the
  // same row, so there is one count and not a row for each upgrade.
  Result<void> SetDbUpgrade(int64_t n) {
    std::string stmt = Replace("replace into /*{{.Schema}}*/db_upgrade (applied) values(?)");
    Result<ExecResult> r = executer.Exec(stmt, {n});
    if (!r) {
      return Fail(r.error().WithText(
          Sprintf("setDbUpgrade failed: %s: %s", stmt.c_str(), r.error().c_str())));
    }
    return Ok();
  }

  Result<void> InstallSchema(const std::string& file, int64_t applied) {
    // Read before BEGIN, so that a missing file leaves no transaction open.
    QUOR_TRY_ASSIGN(std::string text, LoadSchemaFromFile(file));
    text = Replace(text);
    QUOR_TRY(executer.Exec("BEGIN"));
    // The lambda turns its early returns into a value, so a failure inside still passes through
    // EndTransaction.
    Result<void> body = [&]() -> Result<void> {
      Result<ExecResult> r = executer.Exec(text);
      if (!r) {
        return Fail(r.error().WithText(
            Sprintf("Exec schema failed: %s: %s", file.c_str(), r.error().c_str())));
      }
      return SetDbUpgrade(applied);
    }();
    return EndTransaction(executer, std::move(body));
  }

  // i counts from 0 but the log and the stored count from 1: i = 0 is logged as #1 and stores 1.
  Result<void> RunUpgrade(size_t i) {
    const SchemaUpgrade& up = u.Upgrades[i];
    quorlog::Logf("runUpgrade #%zu: %s", i + 1, up.Name.c_str());
    QUOR_TRY(executer.Exec("BEGIN"));
    Result<void> body = [&]() -> Result<void> {
      // The script's error goes out unchanged, so that its result code can be retried.
      QUOR_TRY(executer.Exec(Replace(up.SQL)));
      return SetDbUpgrade(static_cast<int64_t>(i + 1));
    }();
    return EndTransaction(executer, std::move(body));
  }
};

}  // namespace

Result<void> SchemaUpgrader::Upgrade(QueryExecuter& executer) const {
  UpgradeRun run{*this, executer, SchemaName.empty() ? std::string() : SchemaName + "."};
  std::string count_stmt = run.Replace("select count(*) from /*{{.Schema}}*/sqlite_master");
  int64_t count = 0;
  if (Result<void> r = executer.QueryRow(count_stmt).Scan({&count}); !r) {
    return Fail(r.error().WithText(
        Sprintf("%s: %s failed: %s", kLabel, count_stmt.c_str(), r.error().c_str())));
  }
  if (count == 0) {
    quorlog::Logf("debug: %s: database is empty; installing current: %s: ", kLabel, count_stmt.c_str());
    // All upgrades are recorded as applied without being run, so the current schema file must
    // already contain their effects. The repairs are left out too.
    return run.InstallSchema(SchemaFile, static_cast<int64_t>(Upgrades.size()));
  }

  int64_t applied = 0;
  const std::string applied_stmt = run.Replace("select applied from /*{{.Schema}}*/db_upgrade");
  if (Result<void> r = executer.QueryRow(applied_stmt).Scan({&applied}); !r) {
    // Only a database from before the upgrade mechanism lacks the table. Any other failure
    // (a busy or broken database) must not pass for one: the upgrades would run again from
    // the first, and some of them drop what they no longer find.
    QUOR_TRY_ASSIGN(bool exists, run.HasTable("db_upgrade"));
    if (exists) return Fail(r.error().Wrapf("%s: %s", kLabel, applied_stmt.c_str()));
    quorlog::Logf("debug: %s: old schema; installing base schema: %s", kLabel, r.error().c_str());
    // Tables exist already, so the base file has to cope with them, as the tests' file does with
    // "if not exists".
    QUOR_TRY(run.InstallSchema("base_" + SchemaFile, 0));
    applied = 0;
  }
  quorlog::Logf("info: %s: %zu total upgrades; %lld are already applied", kLabel, Upgrades.size(),
                static_cast<long long>(applied));
  // With 1 applied out of 3, n takes 2 and 3. With 7 applied out of 3 nothing runs and the count
  // stays 7. The first failure returns, and the upgrades before it stay committed.
  for (int64_t n = applied + 1; n <= static_cast<int64_t>(Upgrades.size()); ++n) {
    QUOR_TRY(RetryIfTableLocked([&] { return run.RunUpgrade(static_cast<size_t>(n - 1)); }));
  }
  // Repairs ignore the count and run on every call that gets this far, so their scripts must be
  // repeatable.
  for (const SchemaUpgrade& up : Upgrades) {
    if (up.Repair.empty()) continue;
    auto repaired = RetryIfTableLocked([&]() -> Result<void> {
      QUOR_TRY(executer.Exec(run.Replace(up.Repair)));
      return Ok();
    });
    if (!repaired) return Fail(repaired.error().Wrapf("%s: repair of %s", kLabel, up.Name.c_str()));
  }
  return Ok();
}

}  // namespace quor::dbutil
