// A retention pass that removes half of the 100k regular messages of one channel: 50k
// messages older than the 30-day limit, 50k younger. Each iteration starts from a fresh copy
// of the same account and channel databases; only the pass is timed.
//
// BM_RetentionPass is the store's pass (write with the channel attached, the reads that find
// the cut, both deletions, the recorded day, the commit). BM_RawDelete is the same two
// deletions and commit through the SQLite C API on a plain connection, so that the cost of
// our layer shows as a ratio. Both run with QUORAPP_SKIP_FSYNC=1 (no fsync).

#include "bench/channel_template.h"
#include "quorapp/client_backend/retention/retention.h"
#include "quorapp/client_backend/txmanager/transaction_manager.h"
#include "quorapp/dbutil/dbutil.h"
#include "testing/dbutil/test_support.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using quor::Bytes;
using quor::client_backend::RetentionManager;
using quor::client_backend::TransactionManager;
using quor::client_backend::WriteTx;

constexpr const char* kStorageName = "0123456789abcdef0123456789abcdef";
constexpr int kMessages = 100'000;
constexpr int kOld = kMessages / 2;
constexpr int64_t kDay = 86'400'000;
constexpr int64_t D = 20000 * kDay;  // the retention day

const Bytes kChannel(32, 'c');

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "retention_bench: %s failed\n", what);
    abort();
  }
}

// The template databases, made once: an empty account database and a channel database with
// kMessages regular messages (the first kOld created 40 days before D, the rest 10 days).
struct Template {
  quor::dbutil::testing::TempDir dir;
  std::string schema;
  std::string accountFile;
  std::string channelFile;

  Template() {
    ::setenv("QUORAPP_SKIP_FSYNC", "1", 1);
    schema = quor::dbutil::ChannelSchemaName(kStorageName, kChannel);
    quor::dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    const std::string accountName = quor::dbutil::AccountDatabaseFileName(kStorageName);
    Check(quor::dbutil::OpenDatabaseConnection(accountName, quor::dbutil::PerLocAcctUpgrades(), "",
                                               quor::dbutil::kAccountSchemaFile)
              .has_value(),
          "account database");
    accountFile = dir.Join(accountName);
    channelFile = dir.Join(schema + ".sqlite");
    Check(quor::bench::FillChannelDb(
              channelFile, kChannel, kMessages,
              [](int i) -> int64_t { return (i < kOld ? D - 40 * kDay : D - 10 * kDay) + i; }),
          "channel database");
  }
};

Template& Files() {
  static Template t;
  return t;
}

// Fresh working copies of the template in their own directory.
struct WorkingCopy {
  quor::dbutil::testing::TempDir dir;
  std::string accountFile;
  std::string channelFile;

  WorkingCopy() {
    Template& t = Files();
    accountFile = dir.Join(fs::path(t.accountFile).filename().string());
    channelFile = dir.Join(fs::path(t.channelFile).filename().string());
  }
  void Refresh() {
    Template& t = Files();
    for (const auto& f : {accountFile, channelFile}) {
      fs::remove(f + "-wal");
      fs::remove(f + "-shm");
    }
    fs::copy_file(t.accountFile, accountFile, fs::copy_options::overwrite_existing);
    fs::copy_file(t.channelFile, channelFile, fs::copy_options::overwrite_existing);
  }
};

void BM_RetentionPass(benchmark::State& state) {
  Files();
  WorkingCopy copy;
  quor::dbutil::testing::ConfigureStoreDirs(copy.dir.path(), QUOR_SCHEMA_DIR);
  for (auto _ : state) {
    state.PauseTiming();
    copy.Refresh();
    auto central = quor::dbutil::OpenDatabaseConnection(
        quor::dbutil::AccountDatabaseFileName(kStorageName), quor::dbutil::PerLocAcctUpgrades(), "",
        quor::dbutil::kAccountSchemaFile);
    Check(central.has_value(), "open account");
    auto manager = TransactionManager::newTransactionManager(**central);
    auto retention = RetentionManager::loadChannelRetention(*manager, kStorageName);
    Check(retention.has_value(), "load");
    (*retention)->SetCurrentDate(D);
    {
      auto w = manager->StartWriteTransaction();
      Check(w.has_value(), "write");
      Check((*retention)->SetRetentionPolicy(**w, kChannel, 1, {30, 0x7fffffff}).has_value(),
            "policy");
      Check((*w)->Close().has_value(), "close");
    }
    state.ResumeTiming();

    Check((*retention)->ApplyRetentionPolicy(kChannel).has_value(), "pass");

    state.PauseTiming();
    {
      auto r = manager->StartReadTransactionForChannel(Files().schema);
      Check(r.has_value(), "read");
      int64_t left = -1;
      Check((*r)->QueryRow("select count(*) from " + Files().schema + ".message")
                .Scan({&left})
                .has_value(),
            "count");
      Check(left == kMessages - kOld, "half deleted");
      Check((*r)->Close().has_value(), "close read");
    }
    retention->reset();
    manager.reset();
    central->reset();
    state.ResumeTiming();
  }
  state.counters["msgs_deleted/s"] = benchmark::Counter(
      static_cast<double>(kOld) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RetentionPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_RawDelete(benchmark::State& state) {
  Files();
  WorkingCopy copy;
  for (auto _ : state) {
    state.PauseTiming();
    copy.Refresh();
    sqlite3* db = nullptr;
    Check(sqlite3_open(copy.channelFile.c_str(), &db) == SQLITE_OK, "sqlite3_open");
    Check(sqlite3_exec(db, "pragma journal_mode=off; pragma synchronous=off", nullptr, nullptr,
                       nullptr) == SQLITE_OK,
          "pragmas");
    const std::string sql =
        "begin;"
        "delete from fts_message where rowid in (select rowid from message where category = 1 and "
        "rowid <= " +
        std::to_string(kOld) +
        ");"
        "delete from message where category = 1 and rowid <= " +
        std::to_string(kOld) +
        ";"
        "commit;";
    state.ResumeTiming();

    Check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "delete");

    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.counters["msgs_deleted/s"] = benchmark::Counter(
      static_cast<double>(kOld) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawDelete)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
